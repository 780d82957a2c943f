// The glob language: one glob text becomes a token list and one anchored regular expression
// over bytes.
//
// Settings are fixed for every glob: "*" and "?" never match "/", a backslash makes the next
// character literal, matching is case-sensitive, and empty alternatives inside braces are
// dropped. The expression is meant for RE2 in Latin-1 mode (one byte is one character), with
// "." matching the newline byte; anchoring at both ends is written into it ("^" ... "$").
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace treesum {

// A character of a glob text: a Unicode code point, or, for a byte that is not part of a
// well-formed UTF-8 sequence, kRawByteBase plus that byte. Raw bytes order after every code
// point and stand for themselves when matched. Texts that reach the glob language from callers
// and ignore files are well-formed; raw bytes only keep arbitrary input from being refused.
using GlobChar = uint32_t;
inline constexpr GlobChar kRawByteBase = 0x110000;

// Writes the bytes that `c` stands for (its UTF-8 form, or the raw byte itself) to `out` and
// returns how many there are (1 to 4).
size_t encode_glob_char(GlobChar c, char out[4]);
// Appends the bytes that `c` stands for.
void append_glob_char(std::string& out, GlobChar c);

enum class GlobTokenKind : uint8_t {
  Literal,             // one character
  AnyByte,             // "?": one byte other than "/"
  Star,                // "*": a run of bytes without "/"
  LeadingDoubleStar,   // "**/" at the start of the glob or of an alternative: "", "/" or ".*/"
  TrailingDoubleStar,  // "/**" at the end: "/" followed by anything
  InnerDoubleStar,     // "/**/": "/" or "/.*/"
  Class,               // "[...]": one byte in (or, negated, not in) the members
  Alternation,         // "{a,b}": one of the alternatives
};

struct ClassMember {
  GlobChar first;
  GlobChar last;  // equal to `first` for a single character
  bool operator==(const ClassMember&) const = default;
};

struct GlobToken {
  GlobTokenKind kind = GlobTokenKind::Literal;
  GlobChar literal = 0;                              // Literal
  bool negated = false;                              // Class
  std::vector<ClassMember> members;                  // Class: never empty
  std::vector<std::vector<GlobToken>> alternatives;  // Alternation: as parsed, empty ones kept
  bool operator==(const GlobToken&) const = default;
};

struct CompiledGlob {
  std::string glob_text;
  std::vector<GlobToken> tokens;
  std::string regex;  // "^" + body + "$"
};

// Parses `glob_text` left to right and translates the tokens. Error (InvalidArgument) whose message
// is exactly one reason text: "unclosed character class; missing ']'", "invalid range; 'z' >
// 'a'", "nested alternate groups are not allowed", "unclosed alternate group; missing '}'
// (maybe escape '{' with '[{]'?)" or "dangling '\'". Any byte sequence is accepted as input.
Result<CompiledGlob> compile_glob(std::string_view glob_text);

// The anchored expression for a token list ("^" + body + "$"); what `compile_glob` stores.
std::string glob_regex(const std::vector<GlobToken>& tokens);

// The engine settings every glob expression is compiled with: Latin-1 (one byte, one
// character), case-sensitive, "." matching the newline byte, no logging, at most `max_mem`
// bytes of automaton.
RE2::Options glob_engine_options(int64_t max_mem);

// Whether `path` matches `glob` as a whole, by the glob's own expression compiled afresh. For
// one-off checks; entries are always matched through a combined matcher.
bool glob_matches(const CompiledGlob& glob, std::string_view path);

}  // namespace treesum
