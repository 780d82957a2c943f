#include "glob/pattern_set.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace treesum {
namespace {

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
    LineOutcome outcome = compile_pattern_line(c.text);
    const PatternRule* rule = std::get_if<PatternRule>(&outcome);
    ASSERT_NE(rule, nullptr) << c.text;
    EXPECT_EQ(rule->pattern_text, c.pattern_text) << c.text;
    EXPECT_EQ(rule->negated, c.negated) << c.text;
    EXPECT_EQ(rule->dir_only, c.dir_only) << c.text;
    EXPECT_EQ(rule->glob_text, c.glob_text) << c.text;
  }
}

TEST(PatternLine, LinesWithoutRule) {
  for (const char* text : {"", "#", "#notes", "# a", " ", "\t \r", "\xE3\x80\x80", "#!x"}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(compile_pattern_line(text))) << text;
  }
}

TEST(PatternLine, MalformedLinesNameTheTrimmedPattern) {
  struct Case {
    const char* text;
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
    LineOutcome outcome = compile_pattern_line(c.text);
    const PatternError* error = std::get_if<PatternError>(&outcome);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->pattern, c.pattern) << c.text;
    EXPECT_EQ(error->reason, c.reason) << c.text;
  }
}

// A line is measured after its trailing white space is removed; comments and blank lines give no
// rule at any length.
TEST(PatternLine, OversizedLinesAreRefusedBeforeTheyAreParsed) {
  const std::string longest(kMaxPatternLength, 'a');
  struct Case {
    std::string text;
    size_t outcome;  // index into LineOutcome: 0 no rule, 1 rule, 3 oversized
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
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 8)) + " of " +
                 std::to_string(c.text.size()) + " bytes");
    EXPECT_EQ(compile_pattern_line(c.text).index(), c.outcome);
  }
}

// ---------------------------------------------------------------------------------------------
// Candidate paths

TEST(CandidatePath, EveryFormOfTheRoot) {
  struct Case {
    const char* walker_path;
    const char* root;
    const char* candidate;
  };
  const Case cases[] = {
      {"/home/u/proj/src/a.ts", "/home/u/proj", "src/a.ts"},
      {"/home/u/proj/a.ts", "/home/u/proj", "a.ts"},
      {"/home/u/proj//src/a.ts", "/home/u/proj/", "src/a.ts"},
      {"./src/a.ts", ".", "src/a.ts"},
      {"./a.ts", ".", "a.ts"},
      {"./src/a.ts", "./", "src/a.ts"},
      {"./src/a.ts", "./.", "src/a.ts"},
      {"proj/src/a.ts", "proj", "src/a.ts"},
      {"proj/src/a.ts", "proj/", "src/a.ts"},
      {"proj//src/a.ts", "proj/", "src/a.ts"},
      {"./proj/src/a.ts", "proj", "src/a.ts"},
      {"././x/a", "./x", "a"},
      {".//src/a.ts", "", "src/a.ts"},
      {"/etc/hosts", "/", "etc/hosts"},
      // A path without "/" is its own candidate; a path outside the root stays as it is.
      {"a.ts", "proj", "a.ts"},
      {"", "proj", ""},
      {"/elsewhere/a", "/home/u/proj", "/elsewhere/a"},
      // The root is compared byte by byte, not as a path.
      {"a/../b/c", "a/..", "b/c"},
      {"proj2/a", "proj", "2/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidate_path(c.walker_path, c.root), c.candidate)
        << c.walker_path << " under " << c.root;
  }
}

// ---------------------------------------------------------------------------------------------
// Pattern sets and decisions

std::unique_ptr<PatternSet> must_compile(std::string_view cwd, std::vector<std::string> patterns) {
  auto set = compile_pattern_set(cwd, patterns);
  EXPECT_TRUE(set.ok()) << set.error().message;
  if (!set.ok()) return nullptr;
  EXPECT_NE(set.value(), nullptr);
  return std::move(set.value());
}

TEST(PatternSetCompile, FixedRuleComesLastAndPlainRulesAreCounted) {
  auto set = must_compile("./proj", {"*.ts", "", "# note", "!*.md", "src/", "  "});
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->root(), "proj");
  ASSERT_EQ(set->matcher().size(), 4u);
  EXPECT_EQ(set->matcher().rule(0).glob_text, "**/*.ts");
  EXPECT_EQ(set->matcher().rule(1).glob_text, "**/*.md");
  EXPECT_EQ(set->matcher().rule(2).glob_text, "**/src");
  EXPECT_EQ(set->matcher().rule(3).pattern_text, "!.git/**");
  EXPECT_EQ(set->plain_count(), 2u);

  EXPECT_EQ(must_compile("././x", {})->root(), "./x");
  EXPECT_EQ(must_compile(".", {"!a"})->plain_count(), 0u);
}

TEST(PatternSetCompile, FirstMalformedPatternStopsCompilation) {
  struct Case {
    std::vector<std::string> patterns;
    const char* message;
  };
  const Case cases[] = {
      {{"[abc"}, "error parsing glob '[abc': unclosed character class; missing ']'"},
      {{"*.ts", "!/{a,{b}}", "[x"},
       "error parsing glob '!/{a,{b}}': nested alternate groups are not allowed"},
      {{"ok", "x\\"}, "error parsing glob 'x\\': dangling '\\'"},
      {{"[z-a]  "}, "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const Case& c : cases) {
    auto set = compile_pattern_set(".", c.patterns);
    ASSERT_FALSE(set.ok()) << c.message;
    EXPECT_EQ(set.error().status, ErrorStatus::InvalidArg);
    EXPECT_EQ(set.error().message, c.message);
  }
}

// An oversized pattern leaves no set, like a set too large for the matcher, but a malformed
// pattern anywhere in the list is still reported.
TEST(PatternSetCompile, OversizedPatternYieldsNoSetAfterEveryPatternIsChecked) {
  const std::string oversized(kMaxPatternLength + 1, 'a');
  auto set = compile_pattern_set(".", {"*.ts", oversized});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value(), nullptr);
  auto failed = compile_pattern_set(".", {oversized, "[x"});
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
  const char* walker_path;
  bool is_dir;
  Decision decision;
};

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
    for (const std::string& p : c.patterns) patterns += "'" + p + "' ";
    auto set = must_compile(c.cwd, c.patterns);
    ASSERT_NE(set, nullptr) << patterns;
    EXPECT_EQ(decision_name(decide_entry(*set, c.walker_path, c.is_dir)), decision_name(c.decision))
        << "patterns " << patterns << "cwd " << c.cwd << " path " << c.walker_path
        << (c.is_dir ? " (dir)" : " (file)");
  }
}

// ---------------------------------------------------------------------------------------------
// Pattern lines against git: a one-line ignore file and `git check-ignore`

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

// Runs `command` through the shell and returns its exit status (-1 when it did not exit).
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(PatternLineGitOracle, OneLineIgnoreFilesMatchWhatGitMatches) {
  if (run("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  char dir_template[] = "/tmp/treesum-git-oracle-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::filesystem::path root = dir_template;
  std::filesystem::create_directories(root / "home" / ".config");
  ScopedEnv home("HOME", (root / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (root / "home" / ".config").string());
  ScopedEnv no_system("GIT_CONFIG_NOSYSTEM", "1");

  int row = 0;
  for (const GitCase& c : kGitCases) {
    std::filesystem::path repo = root / ("repo" + std::to_string(row++));
    ASSERT_EQ(run("git init -q " + repo.string()), 0);
    std::ofstream(repo / ".gitignore", std::ios::binary) << c.line << "\n";
    std::string input;
    for (const GitEntry& entry : c.entries) {
      std::filesystem::path path = repo / entry.path;
      if (entry.is_dir) {
        std::filesystem::create_directories(path);
      } else {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
      }
      input += entry.path;
      input += '\0';
    }
    std::ofstream(root / "input", std::ios::binary) << input;
    // Exit status 1 only says that no path is ignored.
    int status = run("cd " + repo.string() + " && git check-ignore --no-index -v -n -z --stdin < " +
                     (root / "input").string() + " > " + (root / "output").string());
    ASSERT_TRUE(status == 0 || status == 1) << c.line;
    // Four NUL-terminated fields per path: source, line number, pattern, path.
    std::vector<std::string> fields;
    std::string output = read_file(root / "output");
    for (size_t start = 0, end; (end = output.find('\0', start)) != std::string::npos;
         start = end + 1) {
      fields.push_back(output.substr(start, end - start));
    }
    ASSERT_EQ(fields.size(), 4 * c.entries.size()) << c.line;

    LineOutcome outcome = compile_pattern_line(c.line);
    ASSERT_TRUE(std::holds_alternative<PatternRule>(outcome)) << c.line;
    auto matcher = RuleMatcher::build({std::get<PatternRule>(outcome)});
    ASSERT_NE(matcher, nullptr);
    for (size_t k = 0; k < c.entries.size(); ++k) {
      ASSERT_EQ(fields[4 * k + 3], c.entries[k].path);
      bool git_matches = !fields[4 * k + 2].empty();
      bool matches = matcher->last_match(c.entries[k].path, c.entries[k].is_dir) == 0;
      EXPECT_EQ(matches, git_matches) << "line '" << c.line << "' path '" << c.entries[k].path
                                      << "'" << (c.entries[k].is_dir ? " (dir)" : "");
    }
  }
  std::filesystem::remove_all(root);
}

// ---------------------------------------------------------------------------------------------
// The combined matcher against each rule's own expression

TEST(RuleMatcherForms, SimpleGlobsStayOutOfTheAutomaton) {
  struct Case {
    const char* pattern;
    bool in_automaton;
  };
  const Case cases[] = {
      {"*.ts", false},
      {"/*.ts", false},
      {"src/*.ts", false},
      {"src/**", false},
      {"**/dist", false},
      {"dist/", false},
      {"/build", false},
      {"a/b/c", false},
      {"**/a/b", false},
      {"**/node_modules/**", false},
      {"*.py[cod]", false},
      {"{a,b}.txt", false},
      {"[Mm]akefile", false},
      {".env*", false},
      {"*~", false},
      {"src/**/*.ts", false},
      {"src/**/index.ts", false},
      {"**", false},
      {"!.git/**", false},
      {"*", false},
      {"src/*", false},
      {"a?c", true},
      {"src/*/x", true},
      {"**/a/**/b", true},
      {"*[!a]*", true},
      {"a*b*c", true},
      {"[a-z]*.c", true},
  };
  std::vector<PatternRule> rules;
  for (const Case& c : cases) {
    LineOutcome outcome = compile_pattern_line(c.pattern);
    ASSERT_TRUE(std::holds_alternative<PatternRule>(outcome)) << c.pattern;
    rules.push_back(std::get<PatternRule>(outcome));
  }
  auto matcher = RuleMatcher::build(rules);
  ASSERT_NE(matcher, nullptr);
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(matcher->in_automaton(k), cases[k].in_automaton) << cases[k].pattern;
  }
}

// A random glob from fragments chosen to meet every token kind and each other.
std::string random_pattern(std::mt19937& rng) {
  static const char* kFragments[] = {
      "a",  "b",    "ab",   ".",     "/",     "*",    "**",       "**/", "/**",   "?",
      ".c", "[ab]", "[!a]", "[a-c]", "{a,b}", "{,a}", "{x/**,b}", "\\*", "-",     "c",
      "!",  "\\!",  "#",    "a/",    "/a",    "*.c",  "b*",       "[]]", "{a*,?}"};
  std::uniform_int_distribution<size_t> count(1, 5);
  std::uniform_int_distribution<size_t> pick(0, std::size(kFragments) - 1);
  std::string pattern;
  for (size_t n = count(rng); n > 0; --n) pattern += kFragments[pick(rng)];
  return pattern;
}

std::string random_path(std::mt19937& rng) {
  static const char* kParts[] = {"a", "b", "ab", ".c", "a.c", "c", "x", "-", "*", "]", "!", ""};
  std::uniform_int_distribution<size_t> depth(1, 4);
  std::uniform_int_distribution<size_t> pick(0, std::size(kParts) - 1);
  std::uniform_int_distribution<int> parts(1, 2);
  std::string path;
  size_t components = depth(rng);
  for (size_t d = 0; d < components; ++d) {
    if (d > 0) path += '/';
    for (int k = parts(rng); k > 0; --k) path += kParts[pick(rng)];
  }
  return path;
}

// The tables and the automaton must give, for every rule, what the rule's own expression
// gives; and so must the fallback taken when the automaton cannot answer.
TEST(RuleMatcherProperty, EveryRuleAnswersAsItsOwnExpression) {
  std::mt19937 rng(20220601);
  size_t simple = 0, complex = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<PatternRule> rules;
    while (rules.size() < 150) {
      LineOutcome outcome = compile_pattern_line(random_pattern(rng));
      if (auto* rule = std::get_if<PatternRule>(&outcome)) rules.push_back(*rule);
    }
    std::vector<std::unique_ptr<RE2>> own;
    for (const PatternRule& rule : rules) {
      own.push_back(std::make_unique<RE2>(rule.regex, glob_engine_options(8 << 20)));
      ASSERT_TRUE(own.back()->ok()) << rule.regex;
    }
    bool failing = round % 2 == 1;
    auto matcher = RuleMatcher::build(rules, MatcherOptions{.fail_automaton = failing});
    ASSERT_NE(matcher, nullptr);
    for (size_t k = 0; k < rules.size(); ++k) (matcher->in_automaton(k) ? complex : simple)++;
    std::vector<int> got;
    for (int n = 0; n < 400; ++n) {
      std::string path = random_path(rng);
      std::vector<int> expected;
      int expected_file = -1, expected_dir = -1;
      for (size_t k = 0; k < rules.size(); ++k) {
        if (!RE2::FullMatch(path, *own[k])) continue;
        expected.push_back(static_cast<int>(k));
        expected_dir = static_cast<int>(k);
        if (!rules[k].dir_only) expected_file = static_cast<int>(k);
      }
      matcher->all_matches(path, got);
      ASSERT_EQ(got, expected) << path << (failing ? " (automaton failing)" : "");
      ASSERT_EQ(matcher->last_match(path, true), expected_dir) << path;
      ASSERT_EQ(matcher->last_match(path, false), expected_file) << path;
    }
  }
  // Both halves of the matcher were exercised.
  EXPECT_GT(simple, 300u);
  EXPECT_GT(complex, 300u);
}

// ---------------------------------------------------------------------------------------------
// Limits, allocation and threads

// A pattern list mixing every table form with globs only the automaton answers.
std::vector<std::string> mixed_patterns() {
  std::vector<std::string> patterns;
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    patterns.push_back("name" + n);
    patterns.push_back("*.ext" + n);
    patterns.push_back("dir" + n + "/");
    patterns.push_back("/top" + n + "/**");
    patterns.push_back("!**/gen" + n + "/**");
    patterns.push_back("src/*/x" + n + "?");
    patterns.push_back("**/t" + n + "/**/*.[a-z]s");
  }
  return patterns;
}

std::vector<std::string> mixed_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 70; i += 3) {
    std::string n = std::to_string(i);
    paths.push_back("a/b/name" + n);
    paths.push_back("c/file.ext" + n);
    paths.push_back("x/dir" + n);
    paths.push_back("top" + n + "/deep/file");
    paths.push_back("p/gen" + n + "/q.ts");
    paths.push_back("src/any/x" + n + "z");
    paths.push_back("m/t" + n + "/k/l.ts");
    paths.push_back("m/t" + n + "/k/l.tsx");
    paths.push_back("nothing/matches/here" + n);
  }
  return paths;
}

// Redirects file descriptor 2 into a temporary file while it lives; `text` reads it back.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

TEST(RuleMatcherLimits, OversizedAutomatonYieldsNoSetAndWritesNothing) {
  StderrCapture capture;
  // 100,000 globs that only the automaton can answer: far beyond what fits in 10 MiB.
  std::vector<std::string> huge;
  for (int i = 0; i < 100000; ++i) huge.push_back("?" + std::to_string(i) + "*?");
  auto set = compile_pattern_set(".", huge);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value(), nullptr);
  // Just small enough to be handed to RE2, which then fails to compile it: RE2's own failure
  // paths must stay silent too.
  std::vector<std::string> large;
  for (int i = 0; i < 11000; ++i) large.push_back("**/?" + std::to_string(i) + "*[a-z]?");
  set = compile_pattern_set(".", large);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value(), nullptr);
  // The same simple globs in any number are no automaton at all.
  std::vector<std::string> simple;
  for (int i = 0; i < 5000; ++i) simple.push_back("**/name" + std::to_string(i) + ".ts");
  set = compile_pattern_set(".", simple);
  ASSERT_TRUE(set.ok());
  ASSERT_NE(set.value(), nullptr);
  EXPECT_EQ(decide_entry(*set.value(), "./a/name4999.ts", false), Decision::Include);
  EXPECT_EQ(capture.text(), "");
}

TEST(RuleMatcherLimits, BudgetDecidesWhetherTheAutomatonIsBuilt) {
  std::vector<PatternRule> rules;
  for (int i = 0; i < 300; ++i) {
    LineOutcome outcome = compile_pattern_line("**/" + std::to_string(i) + "?*[a-z]/**/?");
    rules.push_back(std::get<PatternRule>(outcome));
  }
  EXPECT_NE(RuleMatcher::build(rules), nullptr);
  EXPECT_EQ(RuleMatcher::build(rules, MatcherOptions{.memory_budget = 64 << 10}), nullptr);
  // The budget concerns the automaton only: simple rules need none.
  std::vector<PatternRule> simple;
  for (int i = 0; i < 300; ++i) {
    simple.push_back(std::get<PatternRule>(compile_pattern_line("n" + std::to_string(i))));
  }
  EXPECT_NE(RuleMatcher::build(simple, MatcherOptions{.memory_budget = 64 << 10}), nullptr);
}

// The sanitizer runtimes let a program watch every allocation; elsewhere the test is skipped.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

thread_local bool counting_allocations = false;
thread_local size_t allocations = 0;
void count_malloc(const volatile void*, size_t) {
  if (counting_allocations) ++allocations;
}
void ignore_free(const volatile void*) {}
// Installed before main, while the process has one thread, as the runtime requires.
const bool allocation_hooks =
    __sanitizer_install_malloc_and_free_hooks != nullptr &&
    __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free) > 0;

TEST(DecideEntryAllocation, NothingIsAllocatedOnceWarm) {
  if (!allocation_hooks) GTEST_SKIP() << "needs a sanitizer runtime to watch allocations";
  auto set = must_compile("/home/u/proj", mixed_patterns());
  ASSERT_NE(set, nullptr);
  std::vector<std::string> paths;
  for (const std::string& path : mixed_paths()) paths.push_back("/home/u/proj/" + path);
  int decided = 0;
  for (int round = 0; round < 100; ++round) {
    for (const std::string& path : paths)
      decided += decide_entry(*set, path, round % 2 == 0) == kIn;
  }
  counting_allocations = true;
  for (const std::string& path : paths) {
    decided += decide_entry(*set, path, false) == kIn;
    decided += decide_entry(*set, path, true) == kIn;
  }
  counting_allocations = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(decided, 0);
}

// Many threads share one matcher; the per-thread copies and the sets built on first use must
// give every thread the answers one thread gets.
TEST(ConcurrentRuleMatcher, ThreadsGetTheAnswersOfOneThread) {
  std::vector<PatternRule> rules;
  for (const std::string& text : mixed_patterns()) {
    rules.push_back(std::get<PatternRule>(compile_pattern_line(text)));
  }
  std::vector<std::string> paths = mixed_paths();
  std::vector<int> expected_file, expected_dir;
  {
    auto reference = RuleMatcher::build(rules, MatcherOptions{.fail_automaton = true});
    ASSERT_NE(reference, nullptr);
    for (const std::string& path : paths) {
      expected_file.push_back(reference->last_match(path, false));
      expected_dir.push_back(reference->last_match(path, true));
    }
  }
  auto matcher = RuleMatcher::build(rules);
  ASSERT_NE(matcher, nullptr);
  std::vector<size_t> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        for (size_t k = 0; k < paths.size(); ++k) {
          size_t i = (k + t * 7) % paths.size();
          wrong[t] += matcher->last_match(paths[i], false) != expected_file[i];
          wrong[t] += matcher->last_match(paths[i], true) != expected_dir[i];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0u) << "thread " << t;
}

}  // namespace
}  // namespace treesum
