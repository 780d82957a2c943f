// What the command prints: buffered standard output written in large blocks, its messages on
// standard error, and the line forms of every listing (sha1sum-style lines, BSD-style tagged lines,
// NUL-terminated records, JSON texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace treesum::cli {

// Standard output, written in blocks of about a megabyte. A reader that goes away (EPIPE) ends
// the process quietly with status 0, as a pipeline into `head` expects. Single-threaded.
class Output {
 public:
  Output();
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A large piece is written as it stands, after what is buffered: copying it would cost more
  // than the write (it was made on another thread, so most of it is in another cache).
  void append(std::string_view bytes) {
    if (bytes.size() >= kDirect) {
      flush();
      write_all(bytes);
      return;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= kBlock) flush();
  }
  void append(char c) {
    buffer_.push_back(c);
    if (buffer_.size() >= kBlock) flush();
  }
  // Writes what is buffered. After a failure for another reason than EPIPE, nothing more is
  // written and `error()` holds the errno value.
  void flush();
  int error() const { return error_; }

 private:
  void write_all(std::string_view bytes);

  static constexpr size_t kBlock = size_t{1} << 20, kDirect = size_t{16} << 10;
  std::string buffer_;
  int error_ = 0;
};

// How a record ends and how its path is written.
enum class Framing {
  Lines,  // "\n"; a path holding "\\", LF or CR is escaped and the line begins with "\\"
  Null,   // "\0"; the path's bytes as they are
};

// Writes "treesum: ", `message` and a line break to standard error, in one write so that the
// lines of concurrent callers do not interleave. Any thread.
void write_message(std::string_view message);

// Appends one record to `out`: `prefix`, the path, `suffix`, then the terminator. In Lines framing
// a path that needs escaping puts one "\\" before `prefix` (as sha1sum does) and writes "\\\\",
// "\\n" and
// "\\r" for backslash, LF and CR.
void write_record(std::string& out, Framing framing, std::string_view prefix, std::string_view path,
                  std::string_view suffix = {});

// `path` with the escapes of write_record undone; false when an escape is not one of those.
bool unescape_path(std::string_view escaped, std::string* path);

// `value` as 16 lowercase hexadecimal digits, into `out[0..16)`.
void hex16(uint64_t value, char* out);

// `text` as a JSON string (quotes included), as JSON.stringify writes it (`"`, `\` and control
// characters escaped), except that each byte that is not part of well-formed UTF-8 becomes the
// escape of a lone surrogate, \udc80 to \udcff for the bytes 0x80 to 0xff (as Python's
// "surrogateescape" does): two different names never give the same string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace treesum::cli
