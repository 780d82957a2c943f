#include "glob/ignore.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tree_fixture.h"

namespace treesum {
namespace {

using testing_support::relative_to;
using testing_support::ScopedEnv;
using testing_support::TempTree;

std::vector<std::string> rule_texts_of(const std::string& content) {
  TempTree tree;
  tree.write("rules", content);
  int fd = ::open(tree.path("rules").c_str(), O_RDONLY);
  std::vector<std::string> texts;
  read_rule_lines(fd, [&](PatternRule&& rule) {
    texts.push_back(rule.pattern_text);
    return true;
  });
  ::close(fd);
  return texts;
}

TEST(IgnoreFileReading, LinesBecomeRulesUntilAnUndecodableLine) {
  std::string long_line(10000, 'a');
  // The "\r" is the last byte of the first 8 KiB read, its "\n" the first of the next.
  std::string split_crlf = std::string(8191, 'x') + "\r\ny";
  // Lines at the length limit, and beyond it: those are skipped, but their bytes must still be
  // UTF-8 for the lines after them to count.
  std::string longest(kMaxPatternLength, 'a');
  std::string oversized(kMaxPatternLength + 2, 'b');
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string content;
    std::vector<std::string> texts;
  } cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n# comment\n   \n\\#lit\nx\n", {"\\#lit", "x"}},
      {"a\rb\n", {"a\rb"}},
      // Only a "\r" before "\n" goes with the line end; a last line keeps its "\r", and then
      // "\ " no longer ends it: trimmed, it ends in a dangling backslash.
      {"y\\ \r\nz", {"y\\ ", "z"}},
      {"x\ny\\ \r", {"x"}},
      {"one\ntwo\n\xff\nthree\n", {"one", "two"}},
      {"caf\xC3\xA9\n\xC3\n", {"caf\xC3\xA9"}},
      {"[abc\n*.log\n", {"*.log"}},
      {long_line + "\nb", {long_line, "b"}},
      {split_crlf, {std::string(8191, 'x'), "y"}},
      {longest + "\r\nb", {longest, "b"}},
      {"a\n" + oversized + "\nc\n" + oversized, {"a", "c"}},
      {oversized + "\xC3\xA9\nc", {"c"}},
      {oversized + "\xFF\nc", {}},
      {oversized + "\xC3\nc", {}},
      {"a\n" + oversized + "\xE2\x82", {"a"}},
      {"", {}},
      // A byte-order mark is skipped at the start of the file only, and only one.
      {bom + "*.log\nb", {"*.log", "b"}},
      {"a\n" + bom + "b", {"a", bom + "b"}},
      {bom + bom + "c", {bom + "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_texts_of(c.content), c.texts) << testing::PrintToString(c.content.substr(0, 40));
  }
}

// A line being skipped reads on through the file's holes without reading them: rules after a
// hole of a tebibyte still count (reading the hole would take the better part of an hour), and
// a sequence cut off by a hole is ill-formed.
TEST(IgnoreFileReading, SkippedLinesPassOverHoles) {
  const std::string oversized(kMaxPatternLength + 2, 'b');
  struct Case {
    std::string before_hole;
    std::vector<std::string> texts;
  } cases[] = {
      {"a\n" + oversized, {"a", "c"}},
      {"a\n" + oversized + "\xC3", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.before_hole.substr(c.before_hole.size() - 1)));
    TempTree tree;
    std::string path = tree.write("rules", c.before_hole);
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "\nc\n", 3), 3);
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY);
    std::vector<std::string> texts;
    read_rule_lines(fd, [&](PatternRule&& rule) {
      texts.push_back(rule.pattern_text);
      return true;
    });
    ::close(fd);
    EXPECT_EQ(texts, c.texts);
  }
}

// Lines only the automaton answers, more than it can hold: the whole file counts as empty, its
// last line included. As many lines the tables answer are no limit.
TEST(IgnoreFileReading, AFileTooLargeForItsMatcherCountsAsEmpty) {
  TempTree tree;
  std::string complex, simple;
  for (int i = 0; i < 30000; ++i) {
    complex += "?" + std::to_string(i) + "*?\n";
    simple += "name" + std::to_string(i) + "\n";
  }
  tree.write("complex", complex + "*.log\n");
  tree.write("simple", simple + "*.log\n");
  auto too_large = read_rule_file(AT_FDCWD, tree.path("complex"));
  auto many = read_rule_file(AT_FDCWD, tree.path("simple"));
  ASSERT_TRUE(too_large.ok() && many.ok());
  EXPECT_TRUE(too_large.value().empty());
  EXPECT_EQ(many.value().ask("a.log", false), IgnoreAnswer::Ignore);
}

TEST(IgnoreFileReading, OnlyRegularFilesAreRead) {
  TempTree tree;
  tree.write("real", "*.log\n");
  tree.symlink("real", "link");
  tree.symlink("missing", "dangling");
  tree.mkdir("dir");
  tree.fifo("fifo");
  for (const char* name : {"real", "link"}) {
    auto rules = read_rule_file(AT_FDCWD, tree.path(name));
    if (!rules.ok()) {
      ADD_FAILURE() << name << ": " << rules.error().message;
      continue;
    }
    EXPECT_EQ(rules.value().ask("a.log", false), IgnoreAnswer::Ignore) << name;
  }
  // None of these may block or fail: each is an empty rule file.
  for (const char* name : {"dangling", "dir", "fifo", "absent"}) {
    auto rules = read_rule_file(AT_FDCWD, tree.path(name));
    EXPECT_TRUE(rules.ok() && rules.value().empty()) << name;
  }
}

TEST(GlobalExcludes, ConfigurationLineGrammar) {
  struct Case {
    const char* config;
    const char* home;
    const char* name;
  } cases[] = {
      {"[core]\n\texcludesFile = ~/x\n", "/h", "/h/x"},
      {"  EXCLUDESFILE  =  \" /p \"  \n", "/h", "/p"},
      {"excludesfile=\"/q\"", "/h", "/q"},
      {"[core]\n  other = 1\n  excludesfile = /p\r\n", "/h", "/p"},
      {"excludesfile = /one\nexcludesfile = /two\n", "/h", "/one"},
      {"excludesfile = ~/a~b", "/h", "/h/a/hb"},
      {"excludesfile = ~/x", "", "~/x"},
      {"excludesfile = a\"b", "/h", "a\"b"},
      {"excludesfile = /home/u\xC3\xA9/x", "/h", "/home/u\xC3\xA9/x"},
      {"excludesfile = ~/x", "/h\xFF", "/h\xEF\xBF\xBD/x"},
      // No name: a space inside it, a prefix before the key, no "=", nothing after it.
      {"excludesfile = \"/a b\"", "/h", ""},
      {"core.excludesfile = /p", "/h", ""},
      {"excludesfile /p", "/h", ""},
      {"excludesfile =", "/h", ""},
      {"excludesfiles = /p", "/h", ""},
      {"excludesfile = /\xFF", "/h", ""},
      // A quote is itself a non-white-space run: with nothing else after "=", it is the name.
      {"excludesfile = \"\"", "/h", "\""},
      {"excludesfile = \"", "/h", "\""},
      {"excludesfile = \"  \"  ", "/h", "\""},
      // The first line of the form decides, even when its name is unusable.
      {"excludesfile = /\xFF\nexcludesfile = /ok\n", "/h", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(excludes_file_from_config(c.config, c.home), c.name)
        << testing::PrintToString(std::string(c.config));
  }
}

TEST(GlobalExcludes, HomeAndConfigurationDirectoryFromTheEnvironment) {
  {
    ScopedEnv home("HOME", "/some/home");
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    GlobalSearch search = global_search_from_environment();
    EXPECT_EQ(search.home, "/some/home");
    EXPECT_EQ(search.config_home, "/some/home/.config");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    GlobalSearch search = global_search_from_environment();
    struct passwd* entry = ::getpwuid(::getuid());
    EXPECT_EQ(search.home, entry != nullptr ? entry->pw_dir : "");
    EXPECT_EQ(search.config_home, "/xdg");
  }
}

// One fixture tree per row. Paths are relative to the fixture's root; "{root}" in a content is
// replaced by that root. A path may carry a kind: "dir:" (an empty directory), "link:" (the
// content is the target), "fifo:". HOME is "home"; XDG_CONFIG_HOME is "home/.config" unless the
// row says otherwise (nullptr keeps the default).
struct Entry {
  const char* path;
  const char* content = "";
};

struct IgnoreCase {
  const char* name;
  std::vector<Entry> tree;
  const char* cwd;
  bool gitignore;
  std::vector<std::string> expected;  // relative to cwd
  const char* xdg = nullptr;
};

void lay_out(const TempTree& tree, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    std::string path = e.path;
    std::string content = e.content;
    for (size_t at; (at = content.find("{root}")) != std::string::npos;) {
      content.replace(at, 6, tree.root());
    }
    if (path.rfind("dir:", 0) == 0) {
      tree.mkdir(path.substr(4));
    } else if (path.rfind("link:", 0) == 0) {
      tree.symlink(content, path.substr(5));
    } else if (path.rfind("fifo:", 0) == 0) {
      tree.fifo(path.substr(5));
    } else {
      tree.write(path, content);
    }
  }
}

const std::vector<Entry> kWorkTrees = {
    {"main/.git/info/exclude", "*.exc\n"},
    {"main/.git/worktrees/wt/commondir", "../..\n"},
    {"main/.git/worktrees/rel/commondir", "../..\n"},
    {"dir:main/.git/worktrees/bare"},
    {"main/.git/worktrees/plain/commondir", "common\n"},
    {"main/.git/worktrees/plain/common/info/exclude", "*.exc\n"},
};

std::vector<Entry> with(std::vector<Entry> base, std::vector<Entry> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

const IgnoreCase kIgnoreCases[] = {
    {"repository top: every kind applies at every depth",
     {{"repo/.git/info/exclude", "*.exc\n"},
      {"home/.config/git/ignore", "*.glob\n"},
      {"repo/.gitignore", "*.log\n"},
      {"repo/.ignore", "*.ig\n"},
      {"repo/a/.gitignore", "deep.txt\n"},
      {"repo/keep.txt", ""},
      {"repo/deep.txt", ""},
      {"repo/x.log", ""},
      {"repo/a/deep.txt", ""},
      {"repo/a/b/deep.txt", ""},
      {"repo/a/y.exc", ""},
      {"repo/a/b/z.glob", ""},
      {"repo/a/q.ig", ""}},
     "repo",
     true,
     {".gitignore", ".ignore", "a/.gitignore", "deep.txt", "keep.txt"}},
    {"repository top without .gitignore files: exclude, global and .ignore still apply",
     {{"repo/.git/info/exclude", "*.exc\n"},
      {"home/.config/git/ignore", "*.glob\n"},
      {"repo/.gitignore", "*.log\n"},
      {"repo/.ignore", "*.ig\n"},
      {"repo/a/.gitignore", "deep.txt\n"},
      {"repo/x.log", ""},
      {"repo/a/deep.txt", ""},
      {"repo/a/y.exc", ""},
      {"repo/a/b/z.glob", ""},
      {"repo/a/q.ig", ""}},
     "repo",
     false,
     {".gitignore", ".ignore", "a/.gitignore", "a/deep.txt", "x.log"}},
    {"below the repository top: the files between top and cwd apply, those above it do not",
     {{"dir:outer/.git"},
      {"outer/.gitignore", "*.out\n"},
      {"outer/repo/.git/info/exclude", "*.exc\n"},
      {"outer/repo/.gitignore", "*.log\n/sub/anchored.txt\n/anchored.txt\n"},
      {"outer/repo/sub/.gitignore", "local.txt\n"},
      {"home/.config/git/ignore", "*.glob\n"},
      {"outer/repo/sub/a.log", ""},
      {"outer/repo/sub/b.out", ""},
      {"outer/repo/sub/c.exc", ""},
      {"outer/repo/sub/d.glob", ""},
      {"outer/repo/sub/local.txt", ""},
      {"outer/repo/sub/deeper/local.txt", ""},
      {"outer/repo/sub/anchored.txt", ""},
      {"outer/repo/sub/deeper/anchored.txt", ""},
      {"outer/repo/sub/ok.txt", ""}},
     "outer/repo/sub",
     true,
     {".gitignore", "b.out", "deeper/anchored.txt", "ok.txt"}},
    {"below the repository top without .gitignore files: the repository is not found",
     {{"outer/repo/.git/info/exclude", "*.exc\n"},
      {"outer/repo/.gitignore", "*.log\n"},
      {"home/.config/git/ignore", "*.glob\n"},
      {"outer/repo/sub/.ignore", "*.ig\n"},
      {"outer/repo/sub/a.log", ""},
      {"outer/repo/sub/c.exc", ""},
      {"outer/repo/sub/d.glob", ""},
      {"outer/repo/sub/e.ig", ""}},
     "outer/repo/sub",
     false,
     {".ignore", "a.log", "c.exc", "d.glob"}},
    {"no repository anywhere: only .ignore files count",
     {{"plain/.gitignore", "*.log\n"},
      {"plain/.ignore", "*.tmp\n"},
      {"home/.config/git/ignore", "*.txt\n"},
      {"plain/a.log", ""},
      {"plain/b.tmp", ""},
      {"plain/c.txt", ""}},
     "plain",
     true,
     {".gitignore", ".ignore", "a.log", "c.txt"}},
    {"nested repository: the .gitignore files above it stop at its top",
     {{"dir:repo/.git"},
      {"repo/.gitignore", "*.log\n"},
      {"dir:repo/inner/.git"},
      {"repo/inner/.gitignore", "*.tmp\n"},
      {"repo/y.log", ""},
      {"repo/inner/x.log", ""},
      {"repo/inner/z.tmp", ""},
      {"repo/inner/ok.txt", ""}},
     "repo",
     true,
     {".gitignore", "inner/.gitignore", "inner/ok.txt", "inner/x.log"}},
    {"a .ignore above cwd applies, relative to its own directory",
     {{"anc/.ignore", "secret*\n/proj/only.txt\n"},
      {"anc/proj/secret.txt", ""},
      {"anc/proj/sub/secret2", ""},
      {"anc/proj/public.txt", ""},
      {"anc/proj/only.txt", ""},
      {"anc/proj/sub/only.txt", ""}},
     "anc/proj",
     true,
     {"public.txt", "sub/only.txt"}},
    {"a .ignore re-include beats a .gitignore exclusion, never the other way round",
     {{"dir:repo/.git"},
      {"repo/.gitignore", "*.log\n!hidden.tmp\n"},
      {"repo/.ignore", "!keep.log\n*.tmp\n"},
      {"repo/keep.log", ""},
      {"repo/other.log", ""},
      {"repo/hidden.tmp", ""},
      {"repo/plain.txt", ""}},
     "repo",
     true,
     {".gitignore", ".ignore", "keep.log", "plain.txt"}},
    {"a nearer .gitignore overrides a farther one; a farther one still answers otherwise",
     {{"dir:repo/.git"},
      {"repo/.gitignore", "*.log\n"},
      {"repo/sub/.gitignore", "!keep.log\n"},
      {"repo/keep.log", ""},
      {"repo/sub/keep.log", ""},
      {"repo/sub/other.log", ""}},
     "repo",
     true,
     {".gitignore", "sub/.gitignore", "sub/keep.log"}},
    {"precedence: .gitignore over exclude over global",
     {{"repo/.git/info/exclude", "*.tmp\n!ex.log\n"},
      {"home/.config/git/ignore", "*.log\n"},
      {"repo/.gitignore", "!gi.log\n!a.tmp\n"},
      {"repo/ex.log", ""},
      {"repo/gi.log", ""},
      {"repo/other.log", ""},
      {"repo/a.tmp", ""},
      {"repo/b.tmp", ""}},
     "repo",
     true,
     {".gitignore", "a.tmp", "ex.log", "gi.log"}},
    {"an ignored directory is not entered: nothing below can re-include",
     {{"dir:repo/.git"},
      {"repo/.gitignore", "dist/\n"},
      {"repo/dist/.gitignore", "!*\n"},
      {"repo/dist/a.js", ""},
      {"repo/lib/dist", ""}},
     "repo",
     true,
     {".gitignore", "lib/dist"}},
    {"linked work tree: the main repository's exclude file applies",
     with(kWorkTrees, {{"wt/.git", "gitdir: {root}/main/.git/worktrees/wt\n"},
                       {"wt/a.exc", ""},
                       {"wt/b.txt", ""}}),
     "wt",
     true,
     {".git", "b.txt"}},
    {"a relative gitdir is relative to the directory holding the .git file",
     with(kWorkTrees, {{"rel/.git", "gitdir: ../main/.git/worktrees/rel\r\n"},
                       {"rel/a.exc", ""},
                       {"rel/b.txt", ""}}),
     "rel",
     true,
     {".git", "b.txt"}},
    {"a \"\\r\" at the end of a .git file without \"\\n\" stays in the gitdir path",
     with(kWorkTrees, {{"cr/.git", "gitdir: {root}/main/.git/worktrees/wt\r"}, {"cr/a.exc", ""}}),
     "cr",
     true,
     {".git", "a.exc"}},
    {"a .git file whose git directory has no commondir gives no exclude rules",
     with(kWorkTrees,
          {{"bare/.git", "gitdir: {root}/main/.git/worktrees/bare\n"}, {"bare/a.exc", ""}}),
     "bare",
     true,
     {".git", "a.exc"}},
    {"a commondir line not beginning with \".\" is the git directory itself, not below gitdir",
     with(kWorkTrees, {{"plain/.git", "gitdir: {root}/main/.git/worktrees/plain\n"},
                       {"plain/common/info/exclude", "*.exc\n"},
                       {"plain/a.exc", ""}}),
     "plain",
     true,
     {".git", "a.exc", "common/info/exclude"}},
    {"a .git file without a gitdir line gives no exclude rules, but is a marker",
     {{"odd/.git", "not a gitdir line\n"},
      {"odd/.gitignore", "*.log\n"},
      {"odd/a.log", ""},
      {"odd/b.txt", ""}},
     "odd",
     true,
     {".git", ".gitignore", "b.txt"}},
    {"core.excludesFile with ~ in the home directory's .gitconfig",
     {{"home/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n"},
      {"home/global-ignore", "*.glob\n"},
      {"home/.config/git/ignore", "*.xdg\n"},
      {"dir:repo/.git"},
      {"repo/a.glob", ""},
      {"repo/b.xdg", ""},
      {"repo/c.txt", ""}},
     "repo",
     true,
     {"b.xdg", "c.txt"}},
    {"a name of one quote stops the search: the default git/ignore is not read",
     {{"home/.gitconfig", "[core]\n\texcludesfile = \"\"\n"},
      {"home/.config/git/ignore", "*.xdg\n"},
      {"dir:repo/.git"},
      {"repo/a.xdg", ""}},
     "repo",
     true,
     {"a.xdg"}},
    {"no setting and an empty XDG_CONFIG_HOME: ~/.config/git/ignore",
     {{"home/.config/git/ignore", "*.xdg\n"},
      {"dir:repo/.git"},
      {"repo/a.xdg", ""},
      {"repo/b", ""}},
     "repo",
     true,
     {"b"},
     ""},
    {"XDG_CONFIG_HOME elsewhere: its git/ignore, not the home directory's",
     {{"xdg/git/ignore", "*.x1\n"},
      {"home/.config/git/ignore", "*.x2\n"},
      {"dir:repo/.git"},
      {"repo/a.x1", ""},
      {"repo/b.x2", ""}},
     "repo",
     true,
     {"b.x2"},
     "xdg"},
    {"the configuration directory's git/config names the file when .gitconfig does not",
     {{"home/.gitconfig", "[user]\n\tname = x\n"},
      {"xdg/git/config", "[core]\nexcludesfile=\"~/from-xdg\"\n"},
      {"home/from-xdg", "*.q\n"},
      {"xdg/git/ignore", "*.default\n"},
      {"dir:repo/.git"},
      {"repo/a.q", ""},
      {"repo/b.default", ""}},
     "repo",
     true,
     {"b.default"},
     "xdg"},
    {"lines after an undecodable line do not count; a malformed line is skipped",
     {{"dir:repo/.git"},
      {"repo/.gitignore", "[abc\none\ntwo\n\xff\nthree\n"},
      {"repo/one", ""},
      {"repo/two", ""},
      {"repo/three", ""},
      {"repo/[abc", ""}},
     "repo",
     true,
     {".gitignore", "[abc", "three"}},
    {"global rules: unanchored lines match at any depth, anchored ones nothing for an absolute cwd",
     {{"home/.config/git/ignore", "*.log\n/build\n"},
      {"dir:repo/.git"},
      {"repo/a/b/c.log", ""},
      {"repo/build/x.txt", ""}},
     "repo",
     true,
     {"build/x.txt"}},
    {"a dangling .gitignore link is absent; a FIFO .gitignore neither blocks nor counts",
     {{"dir:repo/.git"},
      {"link:repo/.gitignore", "missing"},
      {"repo/x.log", ""},
      {"fifo:repo/sub/.gitignore", ""},
      {"fifo:repo/sub/.ignore", ""},
      {"repo/sub/y.log", ""}},
     "repo",
     true,
     {"sub/y.log", "x.log"}},
    {"a .gitignore link to a regular file counts",
     {{"dir:repo/.git"},
      {"repo/rules", "*.log\n"},
      {"link:repo/.gitignore", "rules"},
      {"repo/x.log", ""}},
     "repo",
     true,
     {".gitignore", "rules"}},
    {"dir-only lines pass over files; unanchored lines with a slash are anchored",
     {{"dir:repo/.git"},
      {"repo/.gitignore", "build/\ndocs/*.md\n"},
      {"repo/build/a", ""},
      {"repo/x/build", ""},
      {"repo/docs/a.md", ""},
      {"repo/x/docs/b.md", ""}},
     "repo",
     true,
     {".gitignore", "x/build", "x/docs/b.md"}},
};

TEST(IgnoreRules, TableOfCases) {
  for (const IgnoreCase& c : kIgnoreCases) {
    TempTree tree;
    lay_out(tree, c.tree);
    std::optional<ScopedEnv> xdg;
    if (c.xdg != nullptr) {
      xdg.emplace("XDG_CONFIG_HOME", *c.xdg == '\0' ? std::string() : tree.path(c.xdg));
    }
    std::string cwd = tree.path(c.cwd);
    auto outcome = testing_support::walk(cwd, {}, c.gitignore, 2);
    EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.error;
    std::set<std::string> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(relative_to(cwd, outcome.paths), expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The rows above against git: `git ls-files -o --exclude-standard` lists what a repository's
// ignore rules leave of its untracked files, so each row that git can judge must list what git
// lists. An empty ".git" directory of a row becomes a repository (git init keeps the files a row
// put there, info/exclude among them); a nested repository git lists as a directory of its own
// is listed from inside, as the walk reads it. ".git" entries are the walk's, never git's.

// The rows git cannot judge, and why: the rules that are treesum's own.
const std::set<std::string> kNotForGit = {
    // Whether git stops at an undecodable line: it does not; these rules read UTF-8 only.
    "lines after an undecodable line do not count; a malformed line is skipped",
    // git anchors a global rule at the repository top.
    "global rules: unanchored lines match at any depth, anchored ones nothing for an absolute cwd",
    // git refuses a .gitignore that is a symbolic link.
    "a .gitignore link to a regular file counts",
    // A .git file that is not a work tree's: git refuses to run there.
    "a .git file without a gitdir line gives no exclude rules, but is a marker",
};

// The repository whose git directory the row's `path` ("dir:X/.git" or "X/.git/...") makes,
// or nothing.
std::string git_directory_of(std::string path) {
  if (path.rfind("dir:", 0) == 0) path = path.substr(4);
  if (path.ends_with("/.git")) return path.substr(0, path.size() - 5);
  size_t at = path.find("/.git/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// Whether git can judge the row at all: .gitignore files counted, no .ignore files (git's
// rules have none), no FIFO (git would block reading it), and a repository at or above cwd
// whose .git is a directory (the work-tree rows are judged by a real work tree below).
bool git_can_judge(const IgnoreCase& c) {
  if (!c.gitignore || kNotForGit.count(c.name) != 0) return false;
  bool repository = false;
  for (const Entry& e : c.tree) {
    std::string path = e.path;
    if (path.rfind("fifo:", 0) == 0 || path.ends_with(".ignore")) return false;
    if (path.ends_with("/.git") && path.rfind("dir:", 0) != 0) return false;
    if (!git_directory_of(path).empty()) repository = true;
  }
  return repository;
}

// What `git ls-files -o --exclude-standard` lists below `dir` (relative to the tree), relative
// to it, with nested repositories listed from inside.
std::set<std::string> git_untracked(const TempTree& tree, const std::string& dir) {
  std::string out = tree.capture("cd '" + dir + "' && git ls-files -o --exclude-standard -z");
  std::set<std::string> paths;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    std::string path = out.substr(start, end - start);
    if (path.ends_with("/")) {
      for (const std::string& inner : git_untracked(tree, dir + "/" + path)) {
        paths.insert(path + inner);
      }
    } else {
      paths.insert(path);
    }
  }
  return paths;
}

TEST(IgnoreRulesGitOracle, RowsListWhatGitListsAsUntracked) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  size_t judged = 0;
  for (const IgnoreCase& c : kIgnoreCases) {
    if (!git_can_judge(c)) continue;
    ++judged;
    TempTree tree;
    lay_out(tree, c.tree);
    std::optional<ScopedEnv> xdg;
    if (c.xdg != nullptr) {
      xdg.emplace("XDG_CONFIG_HOME", *c.xdg == '\0' ? std::string() : tree.path(c.xdg));
    }
    bool initialised = true;
    for (const Entry& e : c.tree) {
      std::string repository = git_directory_of(e.path);
      if (repository.empty()) continue;
      initialised = initialised && tree.run("git init -q '" + repository + "'") == 0;
    }
    if (!initialised) {
      ADD_FAILURE() << c.name << ": git init failed";
      continue;
    }
    std::set<std::string> expected;
    for (const std::string& path : c.expected) {
      if (path != ".git" && !path.ends_with("/.git")) expected.insert(path);
    }
    EXPECT_EQ(git_untracked(tree, c.cwd), expected) << c.name;
  }
  EXPECT_GE(judged, 11u);
}

// A real linked work tree (git worktree add): the main repository's info/exclude applies in it,
// as git applies it, and its .git file is walked like any file.
TEST(IgnoreRulesGitOracle, ALinkedWorkTreeListsWhatGitLists) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  TempTree tree;
  tree.write("main/tracked", "t\n");
  ASSERT_EQ(tree.run("cd main && git init -q && git add tracked && git -c user.name=t "
                     "-c user.email=t@t commit -qm c && git worktree add -q ../wt 2>/dev/null"),
            0);
  tree.write("main/.git/info/exclude", "*.exc\n/top.only\n");
  tree.write("home/.config/git/ignore", "*.glob\n");
  for (const char* name : {"a.exc", "b.txt", "c.glob", "top.only", "sub/top.only", "sub/d.exc"}) {
    tree.write(std::string("wt/") + name, "x\n");
  }
  tree.write("wt/sub/.gitignore", "*.txt\n");
  tree.write("wt/sub/e.txt", "x\n");
  const std::set<std::string> untracked = {"b.txt", "sub/.gitignore", "sub/top.only"};
  EXPECT_EQ(git_untracked(tree, "wt"), untracked);
  // The walk lists the .git file and the tracked file too.
  std::set<std::string> walked = untracked;
  walked.insert({".git", "tracked"});
  auto outcome = testing_support::walk(tree.path("wt"), {}, true, 2);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(relative_to(tree.path("wt"), outcome.paths), walked);
}

}  // namespace
}  // namespace treesum
