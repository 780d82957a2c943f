#include "cli/output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fs.h"
#include "common/utf8.h"

namespace treesum::cli {

Output::Output() {
  // A closed pipe shows as EPIPE from write() rather than as a signal that kills the process.
  ignore_broken_pipe();
  buffer_.reserve(kBlock + 4096);
}

Output::~Output() {
  flush();
}

void Output::flush() {
  write_all(buffer_);
  buffer_.clear();
}

void write_message(std::string_view message) {
  std::string line = "treesum: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Output::write_all(std::string_view bytes) {
  size_t done = 0;
  while (error_ == 0 && done < bytes.size()) {
    auto n = write_standard_output(bytes.data() + done, bytes.size() - done);
    if (!n.ok()) {
      if (n.error == EPIPE) std::_Exit(0);
      error_ = n.error;
    } else {
      done += *n.value;
    }
  }
}

namespace {

struct Escape {
  char byte;
  std::string_view text;
};

// What a path in Lines framing escapes, as sha1sum does; unescape_path undoes exactly these.
constexpr Escape kLineEscapes[] = {{'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}};
// The two-character escapes of JSON.stringify; other control characters become \u00XX.
constexpr Escape kJsonEscapes[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
                                   {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};

template <size_t N>
const Escape* escape_of(const Escape (&escapes)[N], char c) {
  for (const Escape& escape : escapes) {
    if (escape.byte == c) return &escape;
  }
  return nullptr;
}

// Eight bytes at a time (find_first_of would call memchr once per byte of the path, and a test
// per byte was most of the cost of a line): a byte equal to `c` is a zero byte of `word ^ c`,
// which the usual test for a zero byte finds.
bool has_byte(uint64_t word, unsigned char c) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  uint64_t x = word ^ (kOnes * c);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

bool needs_escape(std::string_view path) {
  size_t i = 0;
  for (; i + 8 <= path.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, path.data() + i, sizeof word);
    if (has_byte(word, '\\') || has_byte(word, '\n') || has_byte(word, '\r')) return true;
  }
  for (; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' || c == '\n' || c == '\r') return true;
  }
  return false;
}

}  // namespace

void write_record(std::string& out, Framing framing, std::string_view prefix, std::string_view path,
                  std::string_view suffix) {
  bool escaped = framing == Framing::Lines && needs_escape(path);
  if (escaped) out.push_back('\\');
  out.append(prefix);
  if (escaped) {
    for (char c : path) {
      const Escape* escape = escape_of(kLineEscapes, c);
      if (escape != nullptr) {
        out.append(escape->text);
      } else {
        out.push_back(c);
      }
    }
  } else {
    out.append(path);
  }
  out.append(suffix);
  out.push_back(framing == Framing::Null ? '\0' : '\n');
}

bool unescape_path(std::string_view escaped, std::string* path) {
  path->clear();
  path->reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      path->push_back(escaped[i]);
      continue;
    }
    if (++i == escaped.size()) return false;
    const Escape* found = nullptr;
    for (const Escape& escape : kLineEscapes) {
      if (escape.text[1] == escaped[i]) found = &escape;
    }
    if (found == nullptr) return false;
    path->push_back(found->byte);
  }
  return true;
}

void hex16(uint64_t value, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = kDigits[value & 0xf];
    value >>= 4;
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  const bool valid = is_valid_utf8(text);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (const Escape* escape = escape_of(kJsonEscapes, c)) {
      out.append(escape->text);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xf]);
    } else if (byte < 0x80 || valid) {
      out.push_back(c);
    } else if (size_t length = decode_utf8_at(text, i).length; length > 0) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      // A byte that begins no well-formed sequence: a lone low surrogate, which no well-formed
      // text holds, so every name keeps a string of its own.
      out.append("\\udc");
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xf]);
    }
  }
  out.push_back('"');
}

}  // namespace treesum::cli
