#include "glob/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace treesum {
namespace {

struct MatchCase {
  const char* glob;
  const char* path;
  bool match;
};

// One row per behaviour of the glob language; the path is a candidate path (relative, "/"
// between components).
const MatchCase kMatchCases[] = {
    // Literals, case, metacharacters of the expression language taken literally.
    {"a", "a", true},
    {"a", "b", false},
    {"a", "ab", false},
    {"ab", "a", false},
    {"A", "A", true},
    {"A", "a", false},
    {"a.b", "a.b", true},
    {"a.b", "axb", false},
    {"a+", "aa", false},
    {"a|b", "a|b", true},
    {"a|b", "a", false},
    {"(a)", "(a)", true},
    {"$x^", "$x^", true},
    {"a b", "a b", true},
    {"a/b", "a/b", true},
    {"é", "é", true},
    {"é", "e", false},
    {"日本", "日本", true},
    // Single wildcard: exactly one byte other than "/".
    {"?", "a", true},
    {"?", "", false},
    {"?", "ab", false},
    {"?", "/", false},
    {"?", "\n", true},
    {"?", "é", false},
    {"??", "é", true},
    {"a?c", "a.c", true},
    // Star: any run without "/"; no special treatment of a leading ".".
    {"*", "", true},
    {"*", "abc", true},
    {"*", ".hidden", true},
    {"*", "a/b", false},
    {"*", "a\nb", true},
    {"a*", "a", true},
    {"*.ts", "x.ts", true},
    {"*.ts", "d/x.ts", false},
    {"a*b*c", "aXbYc", true},
    // The glob "**" alone, and "**/" alone, match every path, also one without "/".
    {"**", "", true},
    {"**", "a", true},
    {"**", "a/b/c", true},
    {"**/", "a", true},
    {"**/", "a/b", true},
    // Leading double star: none or any number of leading directories.
    {"**/a", "a", true},
    {"**/a", "x/a", true},
    {"**/a", "x/y/a", true},
    {"**/a", "/a", true},
    {"**/a", "xa", false},
    {"**/a", "a/x", false},
    {"**/a", "x\ny/a", true},
    {"**/**", "a/b", true},
    // Inner double star: one "/" or any directories between two.
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "a//b", true},
    {"a/**/b", "ab", false},
    {"a/**/b", "a/xb", false},
    {"a/**/**/b", "a/b", true},
    {"a/**/**/b", "a/x/y/b", true},
    {"x/**/", "x/", true},
    {"x/**/", "x/a/", true},
    {"x/**/", "x/a", false},
    // Trailing double star: everything below, not the directory itself.
    {"a/**", "a/x", true},
    {"a/**", "a/x/y", true},
    {"a/**", "a/", true},
    {"a/**", "a", false},
    {"a/**", "ab/x", false},
    {"a/**/**", "a/x", true},
    {"a/**/**", "a", false},
    // "**" elsewhere is "*".
    {"a**b", "axb", true},
    {"a**b", "ab", true},
    {"a**b", "a/b", false},
    {"**a", "xa", true},
    {"**a", "x/a", false},
    {"a/**b", "a/xb", true},
    {"a/**b", "a/x/b", false},
    {"a/**,b", "a/x,b", true},
    {"a/**}", "a/x", true},
    {"a/**}", "a/x/y", false},
    // Double stars at the edges of alternatives.
    {"{**/a,b}", "x/a", true},
    {"{**/a,b}", "a", true},
    {"{**/a,b}", "b", true},
    {"{a/**,b}", "a/x/y", true},
    {"{a/**,b}", "a", false},
    {"x{/**,y}", "x/a/b", true},
    {"x{/**,y}", "xy", true},
    {"x{/**,y}", "x", false},
    {"{**}", "ab", true},
    {"{**}", "a/b", false},
    // An escaped "," before "**" inside braces counts as a separator, and is taken over.
    {"{a\\,**}", "a/x", true},
    {"{a\\,**}", "a,x", false},
    // Classes.
    {"[abc]", "b", true},
    {"[abc]", "d", false},
    {"[abc]", "ab", false},
    {"[a-z]", "m", true},
    {"[a-z]", "M", false},
    {"[!x]", "y", true},
    {"[!x]", "x", false},
    {"[^x]", "x", false},
    {"[!x]", "/", true},
    {"a[!x]b", "a/b", true},
    {"[/]", "/", true},
    {"[^a]", "\n", true},
    {"[]]", "]", true},
    {"[]]", "a", false},
    {"[!]]", "]", false},
    {"[!]]", "a", true},
    {"[]a]", "a", true},
    {"[a-]", "a", true},
    {"[a-]", "-", true},
    {"[a-]", "b", false},
    {"[-a]", "-", true},
    {"[--0]", "-", true},
    {"[--0]", ".", true},
    {"[--0]", "0", true},
    {"[--0]", "1", false},
    {"[a-b-d]", "a", true},
    {"[a-b-d]", "c", true},
    {"[a-b-d]", "d", true},
    {"[a-b-d]", "e", false},
    {"[\\]", "\\", true},
    {"[\\]", "]", false},
    {"[{]", "{", true},
    {"[*]", "*", true},
    {"[*]", "a", false},
    {"[?]", "?", true},
    {"[.]", "a", false},
    {"[!^]", "^", false},
    {"[a^]", "^", true},
    // A class matches one byte: a non-ASCII member is its bytes.
    {"[é]", "é", false},
    {"[é]", "\xc3", true},
    {"[é]", "\xa9", true},
    {"[é][é]", "é", true},
    {"[!é]", "é", false},
    {"[a-é]", "b", true},
    {"[a-é]", "\xc3", true},
    {"[a-é]", "\xa9", true},
    {"[a-é]", "é", false},
    // Alternation.
    {"{a,b}", "a", true},
    {"{a,b}", "b", true},
    {"{a,b}", "ab", false},
    {"{a,b}", "", false},
    {"{a,b}c", "bc", true},
    {"{a*,b}", "axy", true},
    {"{a?,[xy]}", "y", true},
    {"x{,y}", "xy", true},
    {"x{,y}", "x", false},
    {"x{}", "x", true},
    {"x{,}", "x", true},
    {"x}y", "xy", true},
    {"x}y", "x}y", false},
    {"a,b", "a,b", true},
    {"a,b", "a", false},
    // Escapes.
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"\\?", "?", true},
    {"\\[a]", "[a]", true},
    {"\\a", "a", true},
    {"\\{a,b}", "{a,b", true},
    {"\\{a,b\\}", "{a,b}", true},
    {"a\\/b", "a/b", true},
    // The empty glob matches only the empty path.
    {"", "", true},
    {"", "a", false},
    // Bytes that are not UTF-8 stand for themselves.
    {"\xff", "\xff", true},
    {"[\xff]", "\xff", true},
    {"[é-\x80]", "\x80", true},
};

TEST(GlobMatch, TableOfCases) {
  for (const MatchCase& c : kMatchCases) {
    Result<CompiledGlob> glob = compile_glob(c.glob);
    if (!glob.ok()) {
      ADD_FAILURE() << c.glob << ": " << glob.error().message;
      continue;
    }
    EXPECT_EQ(glob_matches(glob.value(), c.path), c.match)
        << "glob " << c.glob << " path " << c.path << " regex " << glob.value().regex;
  }
}

struct ReasonCase {
  const char* glob;
  const char* reason;
};

constexpr const char* kUnclosedClass = "unclosed character class; missing ']'";
constexpr const char* kNested = "nested alternate groups are not allowed";
constexpr const char* kUnclosedAlternates =
    "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
constexpr const char* kDangling = "dangling '\\'";

const ReasonCase kReasonCases[] = {
    {"[abc", kUnclosedClass},
    {"[", kUnclosedClass},
    {"[!", kUnclosedClass},
    {"[^", kUnclosedClass},
    {"[]", kUnclosedClass},
    {"[!]", kUnclosedClass},
    {"[a", kUnclosedClass},
    {"[a-", kUnclosedClass},
    {"[\\", kUnclosedClass},
    {"[z-a]", "invalid range; 'z' > 'a'"},
    {"[é-a]", "invalid range; 'é' > 'a'"},
    {"[a-b-A]", "invalid range; 'a' > 'A'"},
    {"[z-a", "invalid range; 'z' > 'a'"},
    {"{a,{b}}", kNested},
    {"{a{", kNested},
    {"{a", kUnclosedAlternates},
    {"{", kUnclosedAlternates},
    {"a{b,c", kUnclosedAlternates},
    {"\\", kDangling},
    {"a\\", kDangling},
    // The first failure from left to right wins; the open-brace check comes last.
    {"{a,b\\", kDangling},
    {"{[z-a]", "invalid range; 'z' > 'a'"},
    {"{[}", kUnclosedClass},
    {"[a{]{{", kNested},
};

TEST(GlobReason, TableOfFailures) {
  for (const ReasonCase& c : kReasonCases) {
    Result<CompiledGlob> glob = compile_glob(c.glob);
    if (glob.ok()) {
      ADD_FAILURE() << c.glob << " compiles";
      continue;
    }
    EXPECT_EQ(glob.error().code, ErrorCode::InvalidArgument) << c.glob;
    EXPECT_EQ(glob.error().message, c.reason) << c.glob;
  }
}

// The token list in a compact form: one letter per token, literals in parentheses.
std::string describe(const std::vector<GlobToken>& tokens) {
  std::string out;
  for (const GlobToken& token : tokens) {
    switch (token.kind) {
      case GlobTokenKind::Literal:
        out += "(";
        append_glob_char(out, token.literal);
        out += ")";
        break;
      case GlobTokenKind::AnyByte:
        out += "?";
        break;
      case GlobTokenKind::Star:
        out += "S";
        break;
      case GlobTokenKind::LeadingDoubleStar:
        out += "L";
        break;
      case GlobTokenKind::TrailingDoubleStar:
        out += "T";
        break;
      case GlobTokenKind::InnerDoubleStar:
        out += "I";
        break;
      case GlobTokenKind::Class:
        out += token.negated ? "[!" : "[";
        for (const ClassMember& m : token.members) {
          append_glob_char(out, m.first);
          if (m.last != m.first) {
            out += "-";
            append_glob_char(out, m.last);
          }
        }
        out += "]";
        break;
      case GlobTokenKind::Alternation:
        out += "{";
        for (size_t k = 0; k < token.alternatives.size(); ++k) {
          if (k) out += "|";
          out += describe(token.alternatives[k]);
        }
        out += "}";
        break;
    }
  }
  return out;
}

// The star rules decide which tokens exist; matching alone cannot tell "**/**" from "**".
TEST(GlobTokens, StarRulesAndClassMembers) {
  struct Case {
    const char* glob;
    const char* tokens;
  };
  const Case cases[] = {
      {"**", "L"},
      {"**/", "L"},
      {"**/a", "L(a)"},
      {"**/**", "L"},
      {"a/**", "(a)T"},
      {"a/**/**", "(a)T"},
      {"a/**/b", "(a)I(b)"},
      {"a/**/**/b", "(a)I(b)"},
      {"a**", "(a)SS"},
      {"**a", "SS(a)"},
      {"a/**b", "(a)(/)SS(b)"},
      {"{**/a,b/**}", "{L(a)|(b)T}"},
      {"{a\\,**}", "{(a)T}"},
      {"x{,y}", "(x){|(y)}"},
      {"}", "{}"},
      {"[a-b-d]", "[a-d]"},
      {"[!a-]", "[!a-]"},
      {"[--0]", "[--0]"},
      {"[]-]", "[]-]"},
  };
  for (const Case& c : cases) {
    Result<CompiledGlob> glob = compile_glob(c.glob);
    if (!glob.ok()) {
      ADD_FAILURE() << c.glob << ": " << glob.error().message;
      continue;
    }
    EXPECT_EQ(describe(glob.value().tokens), c.tokens) << c.glob;
  }
}

}  // namespace
}  // namespace treesum
