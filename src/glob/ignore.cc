#include "glob/ignore.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/fs.h"
#include "common/utf8.h"

namespace treesum {
namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// A shortage of descriptors or memory says nothing about the file, and taking it for an absent
// ignore file would select what the file excludes: it stops the level, and the one who asked
// for the level retries or fails. It names `directory` as the walk lists it when there is one,
// else the file.
Error shortage_error(int err, PathText file, std::string_view directory) {
  if (!directory.empty()) return exhaustion_error(err, "reading the ignore files of", directory);
  return exhaustion_error(err, "opening", file.view());
}

// The whole content of a regular file, at most `limit` bytes; nullopt when it cannot be read.
// A shortage is named as shortage_error names it.
Result<std::optional<std::string>> read_small_file(NativeHandle dirfd, PathText name, size_t limit,
                                                   std::string_view directory = {}) {
  auto file = open_regular(dirfd, name);
  if (file.shortage()) return shortage_error(file.error, name, directory);
  if (!file.ok()) return std::optional<std::string>();
  std::string content;
  char buffer[8192];
  while (content.size() < limit) {
    auto n = read_some(file.value->fd.get(), buffer, sizeof buffer);
    if (!n.ok()) return std::optional<std::string>();
    if (*n.value == 0) break;
    content.append(buffer, *n.value);
  }
  return std::optional<std::string>(std::move(content));
}

// The first line of a small file ("\n" and a "\r" just before it dropped); nullopt when the file
// cannot be read or is empty.
Result<std::optional<std::string>> first_line(NativeHandle dirfd, PathText name,
                                              std::string_view directory) {
  // A ".git" or "commondir" file holds one path; 64 KiB is far beyond any real one.
  TRY_ASSIGN(auto content, read_small_file(dirfd, name, 64 * 1024, directory));
  if (!content || content->empty()) return std::optional<std::string>();
  size_t end = content->find('\n');
  if (end != std::string::npos) {
    content->resize(end);
    if (!content->empty() && content->back() == '\r') content->pop_back();
  }
  return content;
}

// read_rule_file, with a shortage named as shortage_error names it.
Result<RuleFile> read_rules(NativeHandle dirfd, PathText name, std::string_view directory) {
  auto file = open_regular(dirfd, name);
  if (file.shortage()) return shortage_error(file.error, name, directory);
  if (!file.ok()) return RuleFile();
  // A file whose matcher cannot be built counts as empty, so reading stops when the builder
  // gives up.
  RuleMatcherBuilder builder;
  read_rule_lines(file.value->fd.get(),
                  [&](PatternRule&& rule) { return builder.add(std::move(rule)); });
  return RuleFile(builder.finish());
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The name of one configuration line of the form
//   ws "excludesfile" ws "=" ws ["] ws NAME ws ["] ws
// (the key without regard to ASCII case, NAME a run of non-white-space), or nullopt.
std::optional<std::string_view> excludes_file_of_line(std::string_view line) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
  };
  skip_space();
  static constexpr std::string_view kKey = "excludesfile";
  if (line.size() - i < kKey.size()) return std::nullopt;
  for (size_t k = 0; k < kKey.size(); ++k) {
    char c = line[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[k]) return std::nullopt;
  }
  i += kKey.size();
  skip_space();
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  skip_space();
  const size_t value = i;
  if (i < line.size() && line[i] == '"') ++i;
  skip_space();
  // The rest is NAME, then optional white space, quote and white space. Trimming those from the
  // right gives the shortest NAME for which the line end matches.
  std::string_view rest = line.substr(i);
  while (!rest.empty() && is_ascii_space(rest.back())) rest.remove_suffix(1);
  if (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  while (!rest.empty() && is_ascii_space(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) {
    // Nothing but quotes and white space: a quote is a run of non-white-space too, and the
    // optional quotes around it are then left empty.
    size_t quote = line.find('"', value);
    if (quote == std::string_view::npos) return std::nullopt;
    return line.substr(quote, 1);
  }
  for (char c : rest) {
    if (is_ascii_space(c)) return std::nullopt;
  }
  return rest;
}

// Where a level is built and how it is named.
struct LevelPlace {
  // The directory's path, which names resolve against when `dirfd` is kWorkingDirectory (an
  // ancestor's canonical path).
  std::string_view dir;
  NativeHandle dirfd = kWorkingDirectory;  // the directory's handle, or none
  bool is_ancestor = false;
  std::string prefix;  // IgnoreLevel::prefix
  // How a shortage names the directory (a walk's listing); empty: it names the file.
  std::string_view named;
};

Result<LevelRef> build_level_impl(LevelRef parent, LevelPlace place, const KnownEntries& known) {
  const IgnoreScope& scope = *parent->scope;
  const NativeHandle dirfd = place.dirfd;
  const bool is_ancestor = place.is_ancestor;
  const std::string_view named = place.named;
  // With no handle, names resolve against the directory's path.
  auto at = [&](std::string_view name) {
    return dirfd == kWorkingDirectory ? join(place.dir, name) : std::string(name);
  };

  bool marker = false, marker_is_file = false;
  switch (known.git) {
    case KnownEntries::Absent:
      break;
    case KnownEntries::Directory:
    case KnownEntries::Other:
      marker = true;
      break;
    case KnownEntries::RegularFile:
      marker = marker_is_file = true;
      break;
    case KnownEntries::Unknown: {
      std::string name = at(".git");
      auto status = stat_at(dirfd, name);
      if (status.shortage()) return shortage_error(status.error, name, named);
      if (status.ok()) {
        marker = true;
        marker_is_file = status.value->type == EntryType::Regular;
      }
      break;
    }
  }

  auto level = std::make_shared<IgnoreLevel>();
  level->prefix = std::move(place.prefix);
  level->is_ancestor = is_ancestor;
  level->has_git = is_ancestor ? scope.gitignore() && marker : marker;
  level->scope = &scope;

  if (known.ignore != KnownEntries::Absent) {
    TRY_ASSIGN(level->ignore, read_rules(dirfd, at(".ignore"), named));
  }
  if (scope.gitignore() && known.gitignore != KnownEntries::Absent) {
    TRY_ASSIGN(level->gitignore, read_rules(dirfd, at(".gitignore"), named));
  }
  // Without ".gitignore" files no ancestor has `has_git`, and every marker at or below `cwd` is
  // passed before the ancestors are reached, so an ancestor's exclude file could never count.
  bool exclude_can_count = !is_ancestor || scope.gitignore();
  if (marker && exclude_can_count) {
    std::string git_dir;
    NativeHandle git_dir_at = dirfd;
    if (!marker_is_file) {
      git_dir = at(".git");
    } else {
      TRY_ASSIGN(auto line, first_line(dirfd, at(".git"), named));
      if (line && line->compare(0, 8, "gitdir: ") == 0) {
        // A relative "gitdir: " is relative to the directory holding the ".git" file, which is
        // what `dirfd` (or `at`) resolves against.
        std::string real_dir = line->substr(8);
        if (!is_absolute_path(real_dir)) real_dir = at(real_dir);
        TRY_ASSIGN(auto common, first_line(dirfd, join(real_dir, "commondir"), named));
        // Only a line beginning with "." is relative to the real git directory; any other line
        // names the git directory as it stands, a relative one from the process's working
        // directory.
        if (common && (*common)[0] == '.') {
          git_dir = join(real_dir, *common);
        } else if (common) {
          git_dir = *common;
          git_dir_at = kWorkingDirectory;
        }
      }
    }
    if (!git_dir.empty()) {
      TRY_ASSIGN(level->exclude, read_rules(git_dir_at, join(git_dir, "info/exclude"), named));
    }
  }

  bool own_rules = !level->ignore.empty() || !level->gitignore.empty() || !level->exclude.empty();
  if (!own_rules && !level->has_git) return parent;
  level->git_context = level->has_git || parent->git_context;
  level->any_rules = own_rules || parent->any_rules;
  level->parent = std::move(parent);
  return LevelRef(std::move(level));
}

// Runs `attempt` in one turn until no shortage stops it; a lasting one is the error. Every error
// of `attempt` is a shortage.
template <class Attempting>
auto in_turn(Attempting&& attempt) -> decltype(attempt()) {
  OpenTurn turn;
  for (;;) {
    auto outcome = attempt();
    if (outcome.ok() || !turn.wait_out_shortage()) return outcome;
  }
}

}  // namespace

RuleFile::RuleFile(std::unique_ptr<const RuleMatcher> matcher) {
  if (matcher && matcher->size() > 0) matcher_ = std::move(matcher);
}

IgnoreAnswer RuleFile::ask(std::string_view candidate, bool is_dir) const {
  if (!matcher_) return IgnoreAnswer::NoMatch;
  int position = matcher_->last_match(candidate, is_dir);
  if (position < 0) return IgnoreAnswer::NoMatch;
  return matcher_->rule(static_cast<size_t>(position)).negated ? IgnoreAnswer::Reinclude
                                                               : IgnoreAnswer::Ignore;
}

namespace {

// Moves past a hole of a sparse file when `chunk`, the bytes just read from `fd`, are all zero
// and the file system says no data follows for a while: zero bytes hold no line end and are
// UTF-8, so to a line that is being skipped a hole cannot matter, and a huge sparse ignore file
// is not read through.
void skip_zeros(NativeHandle fd, std::string_view chunk) {
  if (chunk.empty() || chunk.front() != '\0' ||
      std::memcmp(chunk.data(), chunk.data() + 1, chunk.size() - 1) != 0) {
    return;
  }
  skip_hole(fd);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

void read_rule_lines(NativeHandle fd, const std::function<bool(PatternRule&&)>& add) {
  // The current line so far, while it may still compile: a line that outgrows an oversized
  // pattern text and the "\r" that may follow it is dropped, and only whether it is UTF-8 and
  // where it ends are followed from then on.
  std::string pending;
  bool oversized = false;
  Utf8Stream oversized_utf8;
  constexpr size_t kMaxPending = kMaxPatternLength + 1;
  // Editors on Windows often begin a file with a UTF-8 byte-order mark; it is no part of the
  // first line's pattern, which would otherwise never match.
  bool first_line = true;
  // false ends the file: the line is not UTF-8, or `add` wants no more.
  // `ended`: the line ended at "\n", which takes a "\r" before it along; a last line keeps it.
  auto take = [&](std::string_view line, bool ended = true) {
    if (std::exchange(first_line, false) && line.starts_with(kByteOrderMark)) {
      line.remove_prefix(kByteOrderMark.size());
    }
    if (oversized) {
      oversized = false;
      return std::exchange(oversized_utf8, Utf8Stream()).valid();
    }
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    // A malformed or oversized line gives no rule; the lines after it still count.
    Result<std::optional<PatternRule>> rule = compile_pattern_line(line);
    return !rule.ok() || !rule.value() || add(std::move(*rule.value()));
  };
  // false ends the file, as for `take`.
  auto extend = [&](std::string_view piece) {
    if (!oversized && pending.size() + piece.size() <= kMaxPending) {
      pending.append(piece);
      return true;
    }
    if (!oversized) {
      oversized = true;
      bool valid = oversized_utf8.add(pending);
      std::string().swap(pending);
      if (!valid) return false;
    }
    return oversized_utf8.add(piece);
  };
  char buffer[8192];
  for (;;) {
    auto n = read_some(fd, buffer, sizeof buffer);
    if (!n.ok()) return;
    if (*n.value == 0) break;
    std::string_view chunk(buffer, *n.value);
    for (size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
      bool go_on;
      if (pending.empty() && !oversized) {
        go_on = take(chunk.substr(0, newline));
      } else {
        go_on = extend(chunk.substr(0, newline)) && take(pending);
        pending.clear();
      }
      if (!go_on) return;
      chunk.remove_prefix(newline + 1);
    }
    if (!extend(chunk)) return;
    if (oversized) skip_zeros(fd, chunk);
  }
  if (!pending.empty() || oversized) take(pending, false);
}

Result<RuleFile> read_rule_file(NativeHandle dirfd, PathText name) {
  return read_rules(dirfd, name, {});
}

GlobalSearch global_search_from_environment() {
  GlobalSearch search;
  search.home = home_directory();
  std::optional<std::string> xdg = environment_variable("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    search.config_home = std::move(*xdg);
  } else if (!search.home.empty()) {
    search.config_home = join(search.home, ".config");
  }
  return search;
}

std::string excludes_file_from_config(std::string_view config, std::string_view home) {
  std::optional<std::string_view> name;
  while (!name && !config.empty()) {
    size_t end = config.find('\n');
    name = excludes_file_of_line(config.substr(0, end));
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
  }
  if (!name || !is_valid_utf8(*name)) return {};
  if (home.empty()) return std::string(*name);
  std::string home_text = to_text_lossy(std::string(home));
  std::string expanded;
  for (char c : *name) {
    if (c == '~') {
      expanded += home_text;
    } else {
      expanded += c;
    }
  }
  return expanded;
}

Result<RuleFile> build_global_rules(const GlobalSearch& search) {
  // A configuration file larger than this is not a git configuration anyone wrote.
  constexpr size_t kConfigLimit = 64u << 20;
  return in_turn([&]() -> Result<RuleFile> {
    std::string name;
    if (!search.home.empty()) {
      TRY_ASSIGN(auto config,
                 read_small_file(kWorkingDirectory, join(search.home, ".gitconfig"), kConfigLimit));
      if (config) name = excludes_file_from_config(*config, search.home);
    }
    if (name.empty() && !search.config_home.empty()) {
      TRY_ASSIGN(
          auto config,
          read_small_file(kWorkingDirectory, join(search.config_home, "git/config"), kConfigLimit));
      if (config) name = excludes_file_from_config(*config, search.home);
    }
    if (name.empty()) {
      if (search.config_home.empty()) return RuleFile();
      name = join(search.config_home, "git/ignore");
    }
    return read_rule_file(kWorkingDirectory, name);
  });
}

IgnoreScope::IgnoreScope(std::string_view cwd, bool gitignore, RuleFile global)
    : gitignore_(gitignore),
      cwd_(cwd.empty() ? std::string_view(".") : cwd),
      global_(std::move(global)) {
  // Every leading "./" goes, so that "./." and "." give the same candidate; then one "/".
  std::string_view prefix = cwd;
  while (prefix.starts_with("./")) prefix.remove_prefix(2);
  if (prefix == ".") prefix = {};
  if (prefix.starts_with('/')) prefix.remove_prefix(1);
  global_prefix_ = std::string(prefix);
  if (!global_prefix_.empty() && global_prefix_.back() != '/') global_prefix_ += '/';
}

LevelRef initial_level(const IgnoreScope& scope) {
  auto level = std::make_shared<IgnoreLevel>();
  level->is_ancestor = true;
  level->scope = &scope;
  return level;
}

Result<LevelRef> build_level(LevelRef parent, std::string_view path, NativeHandle dirfd,
                             std::string_view named, const KnownEntries& known) {
  LevelPlace place{.dirfd = dirfd, .named = named};
  if (!path.empty()) place.prefix = std::string(path) + "/";
  return build_level_impl(std::move(parent), std::move(place), known);
}

Result<LevelRef> add_ancestor_levels(IgnoreScope& scope, LevelRef initial) {
  Outcome<std::string> resolved = canonical_path(scope.cwd_);
  if (!resolved.ok()) return initial;
  std::string canonical = std::move(*resolved.value);

  std::unique_lock lock(scope.ancestors_mutex_);
  LevelRef level = std::move(initial);
  // Ancestors from the file system root down: "/", then every prefix that ends before a "/". A
  // path that does not begin with a single "/" (on Windows "C:/x/y", or "//server/share/y")
  // has no "/" above it: it begins with its drive or server, "C:" being the first ancestor,
  // whose files are "C:/.gitignore" and the like.
  const bool slash_root = canonical.starts_with('/') && !canonical.starts_with("//");
  for (size_t end = 0; end != std::string::npos; end = canonical.find('/', end + 1)) {
    std::string ancestor = end == 0 ? std::string("/") : canonical.substr(0, end);
    if (ancestor == "/" && !slash_root) continue;
    if (ancestor == canonical) break;
    auto cached = scope.ancestors_.find(ancestor);
    if (cached != scope.ancestors_.end()) {
      level = cached->second;
    } else {
      // The path from the ancestor down to `cwd`: what follows the ancestor and one "/".
      std::string_view down = std::string_view(canonical).substr(ancestor.size());
      if (down.starts_with('/')) down.remove_prefix(1);
      LevelPlace place{.dir = ancestor, .is_ancestor = true, .prefix = std::string(down) + "/"};
      TRY_ASSIGN(level, in_turn([&] { return build_level_impl(level, place, {}); }));
      scope.ancestors_.emplace(std::move(ancestor), level);
    }
  }
  return level;
}

IgnoreAnswer decide_ignored(const IgnoreLevel& level, std::string_view path, bool is_dir,
                            std::string& scratch) {
  const IgnoreScope& scope = *level.scope;
  const bool git_context = level.git_context;
  if (!level.any_rules && !(git_context && !scope.global().empty())) {
    return IgnoreAnswer::NoMatch;
  }
  IgnoreAnswer ignore = IgnoreAnswer::NoMatch, gitignore = IgnoreAnswer::NoMatch,
               exclude = IgnoreAnswer::NoMatch;
  bool passed_repository_top = false;
  for (const IgnoreLevel* at = &level; at != nullptr && at->any_rules; at = at->parent.get()) {
    bool ask_ignore = !at->ignore.empty();
    bool ask_git = git_context && !passed_repository_top;
    bool ask_gitignore = ask_git && gitignore == IgnoreAnswer::NoMatch && !at->gitignore.empty();
    bool ask_exclude = ask_git && exclude == IgnoreAnswer::NoMatch && !at->exclude.empty();
    if (ask_ignore || ask_gitignore || ask_exclude) {
      std::string_view candidate;
      if (at->is_ancestor) {
        scratch.assign(at->prefix).append(path);
        candidate = scratch;
      } else {
        candidate = path.substr(at->prefix.size());
      }
      if (ask_ignore) {
        ignore = at->ignore.ask(candidate, is_dir);
        // A ".ignore" answer outranks every other kind, from any level.
        if (ignore != IgnoreAnswer::NoMatch) return ignore;
      }
      if (ask_gitignore) gitignore = at->gitignore.ask(candidate, is_dir);
      if (ask_exclude) exclude = at->exclude.ask(candidate, is_dir);
    }
    passed_repository_top = passed_repository_top || at->has_git;
  }
  if (gitignore != IgnoreAnswer::NoMatch) return gitignore;
  if (exclude != IgnoreAnswer::NoMatch) return exclude;
  if (!git_context || scope.global().empty()) return IgnoreAnswer::NoMatch;
  if (scope.global_prefix().empty()) return scope.global().ask(path, is_dir);
  scratch.assign(scope.global_prefix()).append(path);
  return scope.global().ask(scratch, is_dir);
}

}  // namespace treesum
