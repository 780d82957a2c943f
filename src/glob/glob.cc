#include "glob/glob.h"

#include <optional>
#include <utility>

#include "common/utf8.h"

namespace treesum {
namespace {

constexpr std::string_view kUnclosedClass = "unclosed character class; missing ']'";
constexpr std::string_view kNestedAlternates = "nested alternate groups are not allowed";
constexpr std::string_view kUnclosedAlternates =
    "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
constexpr std::string_view kDanglingEscape = "dangling '\\'";

Error reason(std::string text) {
  return invalid_argument_error(std::move(text));
}

// Decodes `text` into characters; a byte that does not start a well-formed sequence becomes a
// raw byte of its own, so that decoding never fails.
std::vector<GlobChar> decode(std::string_view text) {
  std::vector<GlobChar> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Sequence sequence = decode_utf8_at(text, i);
    if (sequence.length == 0) {
      chars.push_back(kRawByteBase + static_cast<uint8_t>(text[i]));
      ++i;
    } else {
      chars.push_back(sequence.code_point);
      i += sequence.length;
    }
  }
  return chars;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : chars_(decode(text)) {
    stack_.front().reserve(chars_.size());
  }

  Result<std::vector<GlobToken>> parse() {
    while (pos_ < chars_.size()) {
      GlobChar c = chars_[pos_++];
      switch (c) {
        case '?':
          push(GlobTokenKind::AnyByte);
          break;
        case '*':
          star();
          break;
        case '[':
          TRY(character_class());
          break;
        case '{':
          if (in_braces()) return reason(std::string(kNestedAlternates));
          stack_.emplace_back();
          break;
        case ',':
          if (in_braces()) {
            stack_.emplace_back();
          } else {
            push_literal(c);
          }
          break;
        case '}': {
          // A "}" without "{" still appends an alternation, one without alternatives, which
          // contributes nothing to the expression.
          GlobToken alternation{.kind = GlobTokenKind::Alternation};
          for (size_t k = 1; k < stack_.size(); ++k) {
            alternation.alternatives.push_back(std::move(stack_[k]));
          }
          stack_.resize(1);
          stack_.front().push_back(std::move(alternation));
          break;
        }
        case '\\':
          if (pos_ == chars_.size()) return reason(std::string(kDanglingEscape));
          push_literal(chars_[pos_++]);
          break;
        default:
          push_literal(c);
          break;
      }
    }
    if (in_braces()) return reason(std::string(kUnclosedAlternates));
    return std::move(stack_.front());
  }

 private:
  bool in_braces() const { return stack_.size() > 1; }
  std::vector<GlobToken>& top() { return stack_.back(); }
  std::optional<GlobChar> peek() const {
    if (pos_ < chars_.size()) return chars_[pos_];
    return std::nullopt;
  }
  void push(GlobTokenKind kind) { top().push_back(GlobToken{.kind = kind}); }
  void push_literal(GlobChar c) {
    top().push_back(GlobToken{.kind = GlobTokenKind::Literal, .literal = c});
  }

  // Called with the first "*" consumed.
  void star() {
    size_t first_star = pos_ - 1;
    if (peek() != GlobChar{'*'}) {
      push(GlobTokenKind::Star);
      return;
    }
    ++pos_;
    auto next = peek();
    if (top().empty()) {
      if (!next || *next == '/') {
        if (next) ++pos_;
        push(GlobTokenKind::LeadingDoubleStar);
      } else {
        push(GlobTokenKind::Star);
        push(GlobTokenKind::Star);
      }
      return;
    }
    // Characters are consumed strictly in order, so the one consumed before the "**" is the
    // one just before it. A "{" or "," there with a non-empty top list was escaped; inside
    // braces it still counts as a separator.
    GlobChar before = chars_[first_star - 1];
    bool after_separator = before == '/' || (in_braces() && (before == '{' || before == ','));
    GlobTokenKind kind;
    if (after_separator && (!next || (in_braces() && (*next == ',' || *next == '}')))) {
      kind = GlobTokenKind::TrailingDoubleStar;
    } else if (after_separator && *next == '/') {
      kind = GlobTokenKind::InnerDoubleStar;
      ++pos_;
    } else {
      push(GlobTokenKind::Star);
      push(GlobTokenKind::Star);
      return;
    }
    // The token before is normally the "/" that the double star takes over; a double star
    // that already took it over stays as it is, so "**/**" is one leading double star.
    GlobToken last = std::move(top().back());
    top().pop_back();
    if (last.kind == GlobTokenKind::LeadingDoubleStar ||
        last.kind == GlobTokenKind::TrailingDoubleStar) {
      top().push_back(std::move(last));
    } else {
      push(kind);
    }
  }

  // Called with the "[" consumed.
  Status character_class() {
    GlobToken token{.kind = GlobTokenKind::Class};
    if (peek() == GlobChar{'!'} || peek() == GlobChar{'^'}) {
      token.negated = true;
      ++pos_;
    }
    if (!peek()) return reason(std::string(kUnclosedClass));
    token.members.push_back({chars_[pos_], chars_[pos_]});
    ++pos_;
    bool range_open = false;
    while (true) {
      if (!peek()) return reason(std::string(kUnclosedClass));
      GlobChar c = chars_[pos_++];
      if (c == ']') break;
      if (range_open) {
        ClassMember& member = token.members.back();
        if (c < member.first) {
          std::string text = "invalid range; '";
          append_glob_char(text, member.first);
          text += "' > '";
          append_glob_char(text, c);
          text += "'";
          return reason(std::move(text));
        }
        member.last = c;
        range_open = false;
      } else if (c == '-') {
        range_open = true;
      } else {
        token.members.push_back({c, c});
      }
    }
    if (range_open) token.members.push_back({'-', '-'});
    top().push_back(std::move(token));
    return ok_status();
  }

  std::vector<GlobChar> chars_;
  size_t pos_ = 0;
  std::vector<std::vector<GlobToken>> stack_ = std::vector<std::vector<GlobToken>>(1);
};

void append_escaped_byte(std::string& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool word =
      (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
  if (word) {
    out += static_cast<char>(b);
  } else if (b >= 0x20 && b < 0x7F) {
    // RE2 takes a backslash before any punctuation as that punctuation, inside classes too.
    out += '\\';
    out += static_cast<char>(b);
  } else {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

void append_escaped_char(std::string& out, GlobChar c) {
  char bytes[4];
  size_t n = encode_glob_char(c, bytes);
  for (size_t k = 0; k < n; ++k) append_escaped_byte(out, static_cast<uint8_t>(bytes[k]));
}

// A member is written byte by byte, so a range with a multi-byte end is a range between the
// last byte of its first character and the first byte of its last character. For well-formed
// characters in code point order that byte range is never inverted; only raw bytes can invert
// it, and then both ends are written as single members so that the expression stays valid.
void append_member(std::string& out, const ClassMember& member) {
  if (member.first == member.last) {
    append_escaped_char(out, member.first);
    return;
  }
  std::string first, last;
  append_glob_char(first, member.first);
  append_glob_char(last, member.last);
  bool inverted = static_cast<uint8_t>(first.back()) > static_cast<uint8_t>(last.front());
  for (char b : first) append_escaped_byte(out, static_cast<uint8_t>(b));
  if (!inverted) out += '-';
  for (char b : last) append_escaped_byte(out, static_cast<uint8_t>(b));
}

void append_body(std::string& out, const std::vector<GlobToken>& tokens) {
  for (const GlobToken& token : tokens) {
    switch (token.kind) {
      case GlobTokenKind::Literal:
        append_escaped_char(out, token.literal);
        break;
      case GlobTokenKind::AnyByte:
        out += "[^/]";
        break;
      case GlobTokenKind::Star:
        out += "[^/]*";
        break;
      case GlobTokenKind::LeadingDoubleStar:
        out += "(?:/?|.*/)";
        break;
      case GlobTokenKind::TrailingDoubleStar:
        out += "/.*";
        break;
      case GlobTokenKind::InnerDoubleStar:
        out += "(?:/|/.*/)";
        break;
      case GlobTokenKind::Class:
        out += '[';
        if (token.negated) out += '^';
        for (const ClassMember& member : token.members) append_member(out, member);
        out += ']';
        break;
      case GlobTokenKind::Alternation: {
        std::string joined;
        bool any = false;
        for (const auto& alternative : token.alternatives) {
          std::string part;
          append_body(part, alternative);
          if (part.empty()) continue;
          if (any) joined += '|';
          joined += part;
          any = true;
        }
        if (any) out += "(?:" + joined + ")";
        break;
      }
    }
  }
}

}  // namespace

size_t encode_glob_char(GlobChar c, char out[4]) {
  if (c >= kRawByteBase) {
    out[0] = static_cast<char>(c - kRawByteBase);
    return 1;
  }
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_glob_char(std::string& out, GlobChar c) {
  char bytes[4];
  out.append(bytes, encode_glob_char(c, bytes));
}

std::string glob_regex(const std::vector<GlobToken>& tokens) {
  std::string regex;
  regex.reserve(tokens.size() * 4 + 8);
  regex += '^';
  if (tokens.size() == 1 && tokens.front().kind == GlobTokenKind::LeadingDoubleStar) {
    regex += ".*";
  } else {
    append_body(regex, tokens);
  }
  regex += '$';
  return regex;
}

RE2::Options glob_engine_options(int64_t max_mem) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(true);
  options.set_dot_nl(true);
  options.set_never_nl(false);
  options.set_log_errors(false);
  options.set_max_mem(max_mem);
  return options;
}

bool glob_matches(const CompiledGlob& glob, std::string_view path) {
  RE2 re(glob.regex, glob_engine_options(int64_t{8} << 20));
  return re.ok() && RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re);
}

Result<CompiledGlob> compile_glob(std::string_view glob_text) {
  TRY_ASSIGN(std::vector<GlobToken> tokens, Parser(glob_text).parse());
  std::string regex = glob_regex(tokens);
  return CompiledGlob{std::string(glob_text), std::move(tokens), std::move(regex)};
}

}  // namespace treesum
