#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/utf8.h"

namespace treesum::cli {

Output::Output() {
  // A closed pipe shows as EPIPE from write() rather than as a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  buffer_.reserve(kBlock + 4096);
}

Output::~Output() {
  flush();
}

void Output::flush() {
  size_t done = 0;
  while (error_ == 0 && done < buffer_.size()) {
    ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) _exit(0);
      error_ = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  buffer_.clear();
}

namespace {

// One pass over the bytes (find_first_of would call memchr once per byte of the path).
bool needs_escape(std::string_view path) {
  for (char c : path) {
    if (c == '\\' || c == '\n' || c == '\r') return true;
  }
  return false;
}

}  // namespace

void write_record(Output& out, Framing framing, std::string_view prefix, std::string_view path,
                  std::string_view suffix) {
  if (framing == Framing::Null) {
    out.append(prefix);
    out.append(path);
    out.append(suffix);
    out.append('\0');
    return;
  }
  if (!needs_escape(path)) {
    out.append(prefix);
    out.append(path);
    out.append(suffix);
    out.append('\n');
    return;
  }
  out.append('\\');
  out.append(prefix);
  for (char c : path) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append(c);
    }
  }
  out.append(suffix);
  out.append('\n');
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
    switch (escaped[i]) {
      case '\\':
        path->push_back('\\');
        break;
      case 'n':
        path->push_back('\n');
        break;
      case 'r':
        path->push_back('\r');
        break;
      default:
        return false;
    }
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
  std::string converted;
  if (!is_valid_utf8(text)) {
    converted = to_text_lossy(std::string(text));
    text = converted;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kDigits[byte >> 4]);
          out.push_back(kDigits[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace treesum::cli
