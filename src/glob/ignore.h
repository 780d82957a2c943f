// Ignore files: reading them into rules, the per-directory levels that chain them up to the file
// system root, the user's global excludes file, and the verdict for one entry.
//
// One ignore file becomes a `RuleFile`. The ignore state of one directory is an `IgnoreLevel`
// pointing to its parent's level; the walk builds a level for every directory it lists and
// hands it to the entries below. `decide_ignored` walks a chain of levels and answers whether an
// entry is ignored, re-included or left alone. Every failure here (a missing, unreadable or
// non-regular file, a malformed or undecodable line) only reduces the rules in force. The one
// exception is a shortage of descriptors or memory, which says nothing about the file: it is
// returned as an error (exhaustion_error, fs.h), the one who asked closes what it holds and
// tries again, and one that lasts fails the call.
//
// Paths. An entry is asked about by its path from the walk's root ("src/a.ts"), the form the
// walk matches in; each level turns it into the candidate path its rule files are matched with.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "common/thread.h"
#include "glob/pattern_set.h"

namespace treesum {

enum class IgnoreAnswer { NoMatch, Ignore, Reinclude };

struct IgnoreLevel;
using LevelRef = std::shared_ptr<const IgnoreLevel>;
class IgnoreScope;

// Builds (or takes from the scope's cache) the levels of every ancestor of the canonical `cwd`,
// from the file system root down, and returns the immediate parent's level (`initial` when
// there is none, or when `cwd` cannot be canonicalised). Fails only when descriptors or memory
// stay short while it is the only operation opening files (Failure). Call once per walk,
// before any level at or below `cwd` is built.
Result<LevelRef> add_ancestor_levels(IgnoreScope& scope, LevelRef initial);

// The rules of one ignore file in line order, as one combined matcher. Immutable after it is
// built; `ask` may be called from any number of threads at once.
class RuleFile {
 public:
  RuleFile() = default;
  // Empty when `matcher` is null or holds no rule.
  explicit RuleFile(std::unique_ptr<const RuleMatcher> matcher);
  RuleFile(RuleFile&&) noexcept = default;
  RuleFile& operator=(RuleFile&&) noexcept = default;

  // The last matching rule decides: a plain line ignores, a "!" line re-includes. Rules written
  // with a trailing "/" are passed over when `is_dir` is false.
  IgnoreAnswer ask(std::string_view candidate, bool is_dir) const;
  bool empty() const { return matcher_ == nullptr; }

 private:
  std::unique_ptr<const RuleMatcher> matcher_;
};

// Reads the lines of an open file through an 8 KiB buffer and hands each line's rule to `add`,
// in line order; reading stops when `add` returns false. A UTF-8 byte-order mark at the start
// of the file is skipped. A line ends at "\n" (a "\r" before it is dropped); blank, comment,
// malformed and oversized lines give no rule; a line that is not UTF-8, or a read error, ends
// the file. A line longer than kMaxPatternLength bytes and a "\r" is skipped as it is read,
// never held whole: the memory taken does not grow with the length of a line beyond that. Does
// not close `fd`.
void read_rule_lines(NativeHandle fd, const std::function<bool(PatternRule&&)>& add);

// Opens `name` relative to `dirfd` (kWorkingDirectory for a path), following links, and reads it as
// an ignore file when it is a regular file; anything else (absent, a directory, a FIFO, a device,
// unreadable) gives an empty rule file. Never blocks on a special file. A shortage of
// descriptors or memory is returned (exhaustion_error "opening" `name`), not taken for an absent
// file.
Result<RuleFile> read_rule_file(NativeHandle dirfd, PathText name);

// Where the global excludes file is looked for. `home` and `config_home` are empty when there
// is none.
struct GlobalSearch {
  std::string home;         // HOME, else the password database's home directory
  std::string config_home;  // XDG_CONFIG_HOME when set and non-empty, else home + "/.config"
};
GlobalSearch global_search_from_environment();

// The file name an "excludesfile" line of a git configuration file gives, with every "~"
// replaced by `home` (when there is one); empty when no line of `config` has that form or its
// name is not UTF-8. Only the first such line counts.
std::string excludes_file_from_config(std::string_view config, std::string_view home);

// Reads the global excludes file: the "excludesfile" of "~/.gitconfig", else of
// "<config_home>/git/config", else "<config_home>/git/ignore". Called on the calling thread
// before any walker thread starts. Fails as add_ancestor_levels.
Result<RuleFile> build_global_rules(const GlobalSearch& search);

// Walk-wide, read-only ignore settings and the cache of the levels above `cwd`.
class IgnoreScope {
 public:
  // `cwd` is the walk's root text; `global` comes from `build_global_rules`.
  IgnoreScope(std::string_view cwd, bool gitignore, RuleFile global);

  bool gitignore() const { return gitignore_; }
  const RuleFile& global() const { return global_; }
  // What goes in front of an entry's path from the root to make its candidate for the global
  // rules, whose base is empty: the root's text and a "/" (unless it ends in one), less every
  // leading "./" and then one leading "/" (so "" for a root of ".", "home/u/proj/" for one of
  // /home/u/proj).
  const std::string& global_prefix() const { return global_prefix_; }

 private:
  friend Result<LevelRef> add_ancestor_levels(IgnoreScope& scope, LevelRef initial);

  bool gitignore_;
  std::string cwd_;  // the root's text, "." for an empty one: what is canonicalised
  std::string global_prefix_;
  RuleFile global_;
  // Guards `ancestors_`.
  SharedMutex ancestors_mutex_;
  std::unordered_map<std::string, LevelRef> ancestors_;
};

// The ignore state of one directory; immutable once built and shared by reference with the
// work items of its children, on any thread.
struct IgnoreLevel {
  // How an entry's path from the root becomes the candidate path of this level's rule files,
  // the entry's path relative to the directory. A level at or below `cwd`: the directory's path
  // from the root and a "/" ("" for the root), with which the paths of its entries begin and
  // which they lose. An ancestor level: the path from the directory down to the canonical `cwd`
  // and a "/", which is put in front of them.
  std::string prefix;
  bool is_ancestor = false;
  bool has_git = false;
  // Whether this level or one above it has `has_git`: the git context of its entries.
  bool git_context = false;
  // Whether this level or one above it holds any rule.
  bool any_rules = false;
  RuleFile ignore, gitignore, exclude;
  LevelRef parent;
  const IgnoreScope* scope = nullptr;
};

// The walk's initial level: no rules, only the scope (and through it the global rules).
LevelRef initial_level(const IgnoreScope& scope);

// What the caller already knows about the three names a level looks for, from the directory's
// listing: absent, present with the listing's own type, or not known.
struct KnownEntries {
  enum State : unsigned char { Unknown, Absent, Directory, RegularFile, Other };
  State git = Unknown, ignore = Unknown, gitignore = Unknown;
};

// Builds the level of the directory whose path from the root is `path` ("" for the root, else
// without a final "/") below `parent`, reading its ".ignore", ".gitignore" (when the scope's
// `gitignore` is on) and its git directory's "info/exclude". `dirfd` is an open handle of the
// directory, which its files are opened from. A directory that holds no rules and no ".git"
// marker gets `parent` back instead of a level of its own: it would change no verdict. Call on
// the thread that lists the directory. A shortage of descriptors or memory on the way is
// returned, as exhaustion_error "reading the ignore files of" `named` (how errors name the
// directory): the caller closes what it holds and retries.
Result<LevelRef> build_level(LevelRef parent, std::string_view path, NativeHandle dirfd,
                             std::string_view named, const KnownEntries& known = {});

// The ignore verdict for an entry of the directory whose level is `level`: `path` is its path
// from the root, `is_dir` its own type. `scratch` is reused for candidate paths that are not a
// part of `path`. Thread-safe.
IgnoreAnswer decide_ignored(const IgnoreLevel& level, std::string_view path, bool is_dir,
                            std::string& scratch);

}  // namespace treesum
