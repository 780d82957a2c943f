/*
 * Checks how ignore-style pattern lines become glob rules, how a list of lines becomes a set, and
 * what such a set decides for a path. Single lines go through compile_pattern_line, whose outcome
 * is an error, no rule or a rule; lists go through compile_pattern_set, and decide_entry turns the
 * set and a path into Include, Exclude or NoDecision. Where expectations sit in a table, a row
 * that gives no usable result reports itself and is skipped, so later rows still run. The last
 * test takes its expected matches from an installed git, run on real files in a temporary tree.
 */
#include "glob/pattern_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phase/path_key.h"
#include "temp_tree.h"

namespace treesum {
namespace {

using testing_support::TempTree;

// ---------------------------------------------------------------------------------------------
// Pattern lines

TEST(PatternLine, WorkedRules) {
  struct Case {
    const char* text;
    const char* pattern_text;
    bool negated;
    bool dir_only;
    const char* glob_text;
  };
  const Case cases[] = {
      {"*.ts", "*.ts", false, false, "**/*.ts"},
      {"/*.ts", "/*.ts", false, false, "*.ts"},
      {"src/*.ts", "src/*.ts", false, false, "src/*.ts"},
      {"src/**", "src/**", false, false, "src/**/*"},
      {"**/dist", "**/dist", false, false, "**/dist"},
      {"!dist/", "!dist/", true, true, "**/dist"},
      {"\\#notes", "\\#notes", false, false, "**/#notes"},
      {"a\\ ", "a\\ ", false, false, "**/a\\ "},
      {"!", "!", true, false, "**/"},
      {"/", "/", false, false, ""},
      {"!.git/**", "!.git/**", true, false, ".git/**/*"},
      // Marks.
      {"\\!x", "\\!x", false, false, "**/!x"},
      {"\\!/x", "\\!/x", false, false, "!/x"},
      {"!\\!x", "!\\!x", true, false, "**/\\!x"},
      {"!/a/b", "!/a/b", true, false, "a/b"},
      {"/a", "/a", false, false, "a"},
      {"!/", "!/", true, false, ""},
      {"//", "//", false, true, ""},
      {"/a/", "/a/", false, true, "a"},
      {" #x", " #x", false, false, "**/ #x"},
      {"a!", "a!", false, false, "**/a!"},
      // Trailing "/" and the backslash before it.
      {"a/", "a/", false, true, "**/a"},
      {"a\\/", "a\\/", false, true, "**/a"},
      {"\\/", "\\/", false, true, "**/"},
      {"a/b/", "a/b/", false, true, "a/b"},
      // The "**/" prefix: every "/" counts, also inside a class or after a backslash.
      {"**", "**", false, false, "**"},
      {"**/", "**/", false, true, "**"},
      {"**/a", "**/a", false, false, "**/a"},
      {"[a/b]", "[a/b]", false, false, "[a/b]"},
      {"a\\/b", "a\\/b", false, false, "a\\/b"},
      {"***", "***", false, false, "**/***"},
      // The "/*" suffix after "/**".
      {"/**", "/**", false, false, "**"},
      {"a/**/", "a/**/", false, true, "a/**/*"},
      {"a/**/**", "a/**/**", false, false, "a/**/**/*"},
      {"**/a/**", "**/a/**", false, false, "**/a/**/*"},
      // Trailing white space, ASCII and Unicode; leading white space stays.
      {"a ", "a", false, false, "**/a"},
      {"a \t\n\v\f\r", "a", false, false, "**/a"},
      {"a\xC2\x85\xC2\xA0\xE1\x9A\x80", "a", false, false, "**/a"},
      {"a\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "a", false, false, "**/a"},
      {"a\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "a", false, false, "**/a"},
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B", false, false, "**/a\xE2\x80\x8B"},
      {" a", " a", false, false, "**/ a"},
      {"! ", "!", true, false, "**/"},
  };
  for (const Case& c : cases) {
    auto outcome = compile_pattern_line(c.text);
    // An outcome can be ok and still hold no rule, so both levels are tested before the inner
    // value is reached. The pointer refers into outcome and is valid only while outcome lives.
    const PatternRule* rule = outcome.ok() && outcome.value() ? &*outcome.value() : nullptr;
    if (rule == nullptr) {
      ADD_FAILURE() << c.text << " gives no rule";
      continue;
    }
    EXPECT_EQ(rule->pattern_text, c.pattern_text) << c.text;
    EXPECT_EQ(rule->negated, c.negated) << c.text;
    EXPECT_EQ(rule->dir_only, c.dir_only) << c.text;
    EXPECT_EQ(rule->glob_text, c.glob_text) << c.text;
  }
}

TEST(PatternLine, LinesWithoutRule) {
  for (const char* text : {"", "#", "#notes", "# a", " ", "\t \r", "\xE3\x80\x80", "#!x"}) {
    auto outcome = compile_pattern_line(text);
    // Having no rule is a success with an empty value, not an error; both halves are needed to
    // tell a skipped line from a malformed one.
    EXPECT_TRUE(outcome.ok() && !outcome.value()) << text;
  }
}

TEST(PatternLine, MalformedLinesNameTheTrimmedPattern) {
  struct Case {
    const char* text;
    // The text quoted in the message: trailing white space is gone, but a leading "!" or "/" is
    // still there, as in "!{a" for the line "!{a  ".
    const char* pattern;
    const char* reason;
  };
  const Case cases[] = {
      {"[abc", "[abc", "unclosed character class; missing ']'"},
      {"!{a  ", "!{a", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"/[z-a]", "/[z-a]", "invalid range; 'z' > 'a'"},
      // Only "\ " at the very end keeps the spaces; one more space and the backslash dangles.
      {"a\\  ", "a\\", "dangling '\\'"},
      {"\\", "\\", "dangling '\\'"},
  };
  for (const Case& c : cases) {
    auto outcome = compile_pattern_line(c.text);
    if (outcome.ok()) {
      ADD_FAILURE() << c.text << " gives no error";
      continue;
    }
    EXPECT_EQ(outcome.error().code, ErrorCode::InvalidArgument) << c.text;
    EXPECT_EQ(outcome.error().message,
              "error parsing glob '" + std::string(c.pattern) + "': " + c.reason)
        << c.text;
  }
}

// A line is measured after its trailing white space is removed; comments and blank lines give no
// rule at any length.
TEST(PatternLine, OversizedLinesAreRefusedBeforeTheyAreParsed) {
  const std::string longest(kMaxPatternLength, 'a');
  // The "!" row shows that the mark counts towards the length: one mark plus kMaxPatternLength
  // letters is one byte too long. The "[" row is both too long and unclosed, and expecting 3 there
  // pins the length check ahead of the glob parser.
  struct Case {
    std::string text;
    int outcome;  // 0 no rule, 1 rule, 3 oversized (NoPatternSet)
  } cases[] = {
      {longest, 1},
      {longest + "a", 3},
      {"!" + longest, 3},
      {longest + std::string(100, ' '), 1},
      {std::string(kMaxPatternLength + 1, ' '), 0},
      {"#" + longest, 0},
      {"[" + longest, 3},
  };
  for (const Case& c : cases) {
    // These texts can be as long as the limit, so a failure shows only the first 8 bytes and the
    // total size.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 8)) + " of " +
                 std::to_string(c.text.size()) + " bytes");
    auto outcome = compile_pattern_line(c.text);
    // Folds the outcome into one number for the table. 2 stands for an error with any code but
    // NoPatternSet; no row expects it, so a parse error in place of a refusal for size fails the
    // row.
    int got = !outcome.ok() ? (outcome.error().code == ErrorCode::NoPatternSet ? 3 : 2)
                            : (outcome.value() ? 1 : 0);
    EXPECT_EQ(got, c.outcome);
  }
}

// ---------------------------------------------------------------------------------------------
// Pattern sets and decisions

std::unique_ptr<PatternSet> must_compile(std::vector<std::string> patterns) {
  auto set = compile_pattern_set(patterns);
  // The streamed message is evaluated only when the expectation fails, so error() is not read on a
  // set that compiled.
  EXPECT_TRUE(set.ok()) << set.error().message;
  // EXPECT_TRUE records a failure without leaving the function, so this return is what keeps
  // value() from being read on an error.
  if (!set.ok()) return nullptr;
  // A unique_ptr cannot be copied; the move hands ownership of the set to the caller.
  return std::move(set.value());
}

TEST(PatternSetCompile, FixedRuleComesLastAndPlainRulesAreCounted) {
  // Six lines go in, and "", "# note" and "  " give no rule. The other three keep their order and
  // the fixed rule is appended, which makes 4. Of those, "*.ts" and "src/" are not negated, hence
  // a plain count of 2.
  auto set = must_compile({"*.ts", "", "# note", "!*.md", "src/", "  "});
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->matcher().size(), 4u);
  EXPECT_EQ(set->matcher().rule(0).glob_text, "**/*.ts");
  EXPECT_EQ(set->matcher().rule(1).glob_text, "**/*.md");
  EXPECT_EQ(set->matcher().rule(2).glob_text, "**/src");
  EXPECT_EQ(set->matcher().rule(3).pattern_text, "!.git/**");
  EXPECT_EQ(set->plain_count(), 2u);

  EXPECT_EQ(must_compile({"!a"})->plain_count(), 0u);
}

TEST(PatternSetCompile, FirstMalformedPatternStopsCompilation) {
  struct Case {
    std::vector<std::string> patterns;
    const char* message;
  };
  // The second row has another malformed pattern, "[x", after the one expected in the message, so
  // it fails if a later error replaces the first one.
  const Case cases[] = {
      {{"[abc"}, "error parsing glob '[abc': unclosed character class; missing ']'"},
      {{"*.ts", "!/{a,{b}}", "[x"},
       "error parsing glob '!/{a,{b}}': nested alternate groups are not allowed"},
      {{"ok", "x\\"}, "error parsing glob 'x\\': dangling '\\'"},
      {{"[z-a]  "}, "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const Case& c : cases) {
    auto set = compile_pattern_set(c.patterns);
    if (set.ok()) {
      ADD_FAILURE() << "compiles; expected " << c.message;
      continue;
    }
    EXPECT_EQ(set.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(set.error().message, c.message);
  }
}

// An oversized pattern leaves no set, like a set too large for the matcher, but a malformed
// pattern anywhere in the list is still reported.
TEST(PatternSetCompile, OversizedPatternYieldsNoSetAfterEveryPatternIsChecked) {
  const std::string oversized(kMaxPatternLength + 1, 'a');
  auto set = compile_pattern_set({"*.ts", oversized});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, ErrorCode::NoPatternSet);
  // The oversized pattern comes first on purpose: returning as soon as it is seen would give the
  // size error and hide the malformed "[x" behind it.
  auto failed = compile_pattern_set({oversized, "[x"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "error parsing glob '[x': unclosed character class; missing ']'");
}

constexpr Decision kIn = Decision::Include;
constexpr Decision kOut = Decision::Exclude;
constexpr Decision kNone = Decision::NoDecision;

struct DecisionCase {
  std::vector<std::string> patterns;
  const char* cwd;
  // Written as cwd, then "/", then the path from the root, so a cwd that already ends in "/" gives
  // a double slash, as in "proj//src/a.ts" for "proj/".
  const char* walker_path;
  bool is_dir;
  Decision decision;
};

// When no rule matches, a directory gets NoDecision. A file gets Exclude if the set has a pattern
// that is not negated, and NoDecision otherwise: "a.js" is out under "*.ts", but "a.ts" is
// undecided under "!*.md". With {"!x", "x/"}, the file x skips the dir-only rule and falls to
// "!x", so it is excluded, while the directory x is included by "x/", the last match.
const DecisionCase kDecisionCases[] = {
    // No patterns, or only blank and comment lines: only the top-level .git contents go.
    {{}, ".", "./a.ts", false, kNone},
    {{}, ".", "./src", true, kNone},
    {{}, ".", "./.git", true, kNone},
    {{}, ".", "./.git/config", false, kOut},
    {{}, ".", "./.git/objects", true, kOut},
    {{}, ".", "./x/.git/config", false, kNone},
    {{"", "# c", "   "}, ".", "./a.ts", false, kNone},
    {{"", "# c", "   "}, ".", "./.git/HEAD", false, kOut},
    // A pattern without "/" at any depth; with "/" anchored.
    {{"*.ts"}, ".", "./a.ts", false, kIn},
    {{"*.ts"}, ".", "./src/deep/b.ts", false, kIn},
    {{"*.ts"}, ".", "./a.js", false, kOut},
    {{"*.ts"}, ".", "./src", true, kNone},
    {{"/*.ts"}, ".", "./a.ts", false, kIn},
    {{"/*.ts"}, ".", "./src/b.ts", false, kOut},
    {{"src/*.ts"}, ".", "./src/a.ts", false, kIn},
    {{"src/*.ts"}, ".", "./src/x/b.ts", false, kOut},
    {{"src/*.ts"}, ".", "./lib/src/a.ts", false, kOut},
    // src/** is everything below src, not src itself; src alone is a name at any depth.
    {{"src/**"}, ".", "./src/a", false, kIn},
    {{"src/**"}, ".", "./src/x/y", false, kIn},
    {{"src/**"}, ".", "./src/x", true, kIn},
    {{"src/**"}, ".", "./src", true, kNone},
    {{"src/**"}, ".", "./src", false, kOut},
    {{"src/**"}, ".", "./lib/src/a", false, kOut},
    {{"src"}, ".", "./src", false, kIn},
    {{"src"}, ".", "./x/src", false, kIn},
    {{"src"}, ".", "./src", true, kIn},
    {{"src"}, ".", "./src/a.ts", false, kOut},
    // The last matching pattern wins.
    {{"**/*.ts", "!**/*.test.ts"}, ".", "./a.test.ts", false, kOut},
    {{"**/*.ts", "!**/*.test.ts"}, ".", "./a.ts", false, kIn},
    {{"!**/*.test.ts", "**/*.ts"}, ".", "./a.test.ts", false, kIn},
    // Only negated patterns: unmatched files are left undecided.
    {{"!*.md"}, ".", "./README.md", false, kOut},
    {{"!*.md"}, ".", "./a/b.md", false, kOut},
    {{"!*.md"}, ".", "./a.ts", false, kNone},
    {{"!*.md"}, ".", "./docs", true, kNone},
    // Candidate paths never begin with "./".
    {{"./src/*.ts"}, ".", "./src/a.ts", false, kOut},
    {{"./src/*.ts"}, "./proj", "./proj/src/a.ts", false, kOut},
    // "/" matches nothing; "!" excludes every entry.
    {{"/"}, ".", "./a", false, kOut},
    {{"/"}, ".", "./d", true, kNone},
    {{"!"}, ".", "./a", false, kOut},
    {{"!"}, ".", "./d", true, kOut},
    {{"!"}, ".", "./d/e/f", false, kOut},
    // The fixed rule is last and anchored.
    {{".git/config"}, ".", "./.git/config", false, kOut},
    {{".git/**"}, ".", "./.git/config", false, kOut},
    {{"**/*"}, ".", "./packages/x/.git/HEAD", false, kIn},
    {{"**/*"}, ".", "./.git", true, kIn},
    {{"**/*"}, ".", "./.git/HEAD", false, kOut},
    // Dir-only rules apply to directories only; a directory is never excluded for no match.
    {{"!node_modules/"}, ".", "./node_modules", true, kOut},
    {{"!node_modules/"}, ".", "./a/b/node_modules", true, kOut},
    {{"!node_modules/"}, ".", "./node_modules", false, kNone},
    {{"d/"}, ".", "./d", true, kIn},
    {{"d/"}, ".", "./d", false, kOut},
    {{"d/"}, ".", "./a", false, kOut},
    {{"!x", "x/"}, ".", "./x", false, kOut},
    {{"!x", "x/"}, ".", "./x", true, kIn},
    {{"x/", "!x"}, ".", "./x", true, kOut},
    {{"!build"}, ".", "./build", true, kOut},
    {{"build"}, ".", "./build", true, kIn},
    // Escaped marks and comments.
    {{"\\#notes"}, ".", "./#notes", false, kIn},
    {{"#notes"}, ".", "./#notes", false, kNone},
    {{"\\!x"}, ".", "./!x", false, kIn},
    // Trailing white space.
    {{"a "}, ".", "./a", false, kIn},
    {{"a "}, ".", "./a ", false, kOut},
    {{"a\\ "}, ".", "./a ", false, kIn},
    {{"a\\ "}, ".", "./a", false, kOut},
    // Case-sensitive.
    {{"*.TS"}, ".", "./a.ts", false, kOut},
    // The usual forms of cwd give the same candidate.
    {{"src/*.ts"}, "/home/u/proj", "/home/u/proj/src/a.ts", false, kIn},
    {{"src/*.ts"}, "/home/u/proj/", "/home/u/proj//src/a.ts", false, kIn},
    {{"src/*.ts"}, "proj", "proj/src/a.ts", false, kIn},
    {{"src/*.ts"}, "proj/", "proj//src/a.ts", false, kIn},
    {{"src/*.ts"}, "./proj", "./proj/src/a.ts", false, kIn},
    {{"/a.ts"}, "/home/u/proj", "/home/u/proj/a.ts", false, kIn},
    {{}, "/home/u/proj", "/home/u/proj/.git/HEAD", false, kOut},
    {{}, "./proj", "./proj/.git/HEAD", false, kOut},
};

const char* decision_name(Decision d) {
  return d == kIn ? "Include" : d == kOut ? "Exclude" : "NoDecision";
}

TEST(DecideEntry, TableOfDecisions) {
  for (const DecisionCase& c : kDecisionCases) {
    std::string patterns;
    // The quotes make blank patterns and trailing spaces visible in a failure message.
    for (const std::string& p : c.patterns) patterns += "'" + p + "' ";
    auto set = must_compile(c.patterns);
    if (set == nullptr) {
      ADD_FAILURE() << "no set for " << patterns;
      continue;
    }
    // The walk matches an entry by its path from the root.
    std::string_view path = CwdPrefix(c.cwd).relative(c.walker_path);
    // EXPECT_EQ compares two const char* by address, not by text. Both sides therefore go through
    // decision_name, where equal decisions reach the same literal; a string written out here might
    // not compare equal.
    EXPECT_EQ(decision_name(decide_entry(*set, path, c.is_dir)), decision_name(c.decision))
        << "patterns " << patterns << "cwd " << c.cwd << " path " << c.walker_path
        << (c.is_dir ? " (dir)" : " (file)");
  }
}

// ---------------------------------------------------------------------------------------------
// Pattern lines against git: a one-line ignore file and `git check-ignore`

struct GitEntry {
  const char* path;
  bool is_dir;
};

struct GitCase {
  const char* line;
  std::vector<GitEntry> entries;  // no ancestor of an entry matches the line
};

// Rows where git's wildmatch and this glob language agree: no braces, no classes that meet
// "/" or non-ASCII bytes.
const GitCase kGitCases[] = {
    {"*.ts", {{"a.ts", false}, {"src/deep/b.ts", false}, {"a.js", false}, {"d.ts", true}}},
    {"/*.ts", {{"a.ts", false}, {"src/b.ts", false}}},
    {"src/*.ts", {{"src/a.ts", false}, {"src/x/b.ts", false}, {"lib/src/a.ts", false}}},
    {"src/**", {{"src/a", false}, {"src/x/y", false}, {"src", true}}},
    {"**/dist", {{"dist", false}, {"a/dist", false}, {"a/b/dist", true}, {"xdist", false}}},
    {"dist/", {{"dist", false}, {"a/dist", true}}},
    {"!keep", {{"keep", false}, {"a/keep", true}, {"keepx", false}}},
    {"\\#notes", {{"#notes", false}, {"notes", false}}},
    {"\\!x", {{"!x", false}, {"x", false}}},
    {"a\\ ", {{"a ", false}, {"a", false}}},
    {"b  ", {{"b", false}, {"b ", false}}},
    {"a/**/b", {{"a/b", false}, {"a/x/b", false}, {"a/x/y/b", false}, {"ab", false}}},
    {"**/foo/bar", {{"foo/bar", false}, {"x/foo/bar", false}, {"xfoo/bar", false}}},
    {"a**b", {{"axb", false}, {"ab", false}, {"a/b", false}}},
    {"x/**/", {{"x/y", true}, {"x/y/z", true}, {"x/f", false}}},
    {"*", {{".hidden", false}, {"d", true}}},
    {"?", {{"a", false}, {"ab", false}}},
    {"**", {{"a", false}, {"b/c", false}}},
    {"[!x]", {{"y", false}, {"x", false}}},
    {"[]]", {{"]", false}, {"a", false}}},
    {"[a-]", {{"-", false}, {"a", false}, {"b", false}}},
    {"[--0]", {{"0", false}, {"-", false}, {"1", false}}},
    {"*.TS", {{"a.ts", false}, {"b.TS", false}}},
    {"a/b/", {{"a/b", true}, {"x/a/b", true}}},
    {"/c/d", {{"c/d", false}, {"x/c/d", false}}},
    {"\\*z", {{"*z", false}, {"az", false}}},
};

TEST(PatternLineGitOracle, OneLineIgnoreFilesMatchWhatGitMatches) {
  TempTree tree;
  if (tree.run("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  int row = 0;
  for (const GitCase& c : kGitCases) {
    SCOPED_TRACE(std::string("line '") + c.line + "'");
    std::string repo = "repo" + std::to_string(row++);
    if (tree.run("git init -q " + repo) != 0) {
      ADD_FAILURE() << "git init failed";
      continue;
    }
    tree.write(repo + "/.gitignore", std::string(c.line) + "\n");
    std::string input;
    for (const GitEntry& entry : c.entries) {
      // The entries have to exist with the right kind, because the paths sent to git carry no
      // trailing "/" and git looks at the disk to decide whether a dir-only pattern applies.
      if (entry.is_dir) {
        tree.mkdir(repo + "/" + entry.path);
      } else {
        tree.write(repo + "/" + entry.path, "x");
      }
      input += entry.path;
      // Appending a C string leaves out its terminator, so the NUL that -z expects after each path
      // is added separately.
      input += '\0';
    }
    tree.write("input", input);
    // Exit status 1 only says that no path is ignored.
    int status = tree.run(
        "cd " + repo + " && git check-ignore --no-index -v -n -z --stdin < ../input > ../output");
    EXPECT_TRUE(status == 0 || status == 1);
    // Four NUL-terminated fields per path: source, line number, pattern, path.
    std::vector<std::string> fields;
    std::string output = tree.read("output");
    // Empty fields are kept, as they carry the answer: an unmatched "a.js" arrives as three empty
    // fields and then the path. Each step starts one past the NUL just found, and the loop ends
    // when there is no further NUL.
    for (size_t start = 0, end; (end = output.find('\0', start)) != std::string::npos;
         start = end + 1) {
      fields.push_back(output.substr(start, end - start));
    }
    auto outcome = compile_pattern_line(c.line);
    const PatternRule* rule = outcome.ok() && outcome.value() ? &*outcome.value() : nullptr;
    EXPECT_NE(rule, nullptr);
    // Guards the indexing and the dereference below: four entries need exactly 16 fields, and a
    // short or failed git output must not be read past its end.
    if (fields.size() != 4 * c.entries.size() || rule == nullptr) {
      ADD_FAILURE() << "git gave " << fields.size() << " fields for " << c.entries.size()
                    << " paths";
      continue;
    }
    // The matcher is built from this one rule, without the fixed ".git" rule that
    // compile_pattern_set appends, so git and the matcher judge the same single line.
    auto matcher = RuleMatcher::build({*rule});
    if (matcher == nullptr) {
      ADD_FAILURE() << "no matcher";
      continue;
    }
    for (size_t k = 0; k < c.entries.size(); ++k) {
      // Confirms that the records come back in input order, so that record k really belongs to
      // entry k.
      EXPECT_EQ(fields[4 * k + 3], c.entries[k].path);
      bool git_matches = !fields[4 * k + 2].empty();
      // last_match gives the index of the last rule that matches. With a single rule, 0 means that
      // it matched, negated or not, which is the same question the non-empty pattern field answers
      // for git.
      bool matches = matcher->last_match(c.entries[k].path, c.entries[k].is_dir) == 0;
      EXPECT_EQ(matches, git_matches)
          << "path '" << c.entries[k].path << "'" << (c.entries[k].is_dir ? " (dir)" : "");
    }
  }
}

}  // namespace
}  // namespace treesum
