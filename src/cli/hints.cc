#include "cli/hints.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "cli/output.h"
#include "common/fs.h"
#include "common/stop.h"
#include "glob/pattern_set.h"
#include "glob/walk.h"
#include "phase/path_key.h"

namespace treesum::cli {
namespace {

std::string quoted(const std::vector<std::string>& patterns) {
  std::string text;
  for (const std::string& pattern : patterns) {
    if (!text.empty()) text.push_back(' ');
    text += "'" + pattern + "'";
  }
  return text;
}

// Stops its walk at the first file.
class FirstFile final : public BatchSink {
 public:
  explicit FirstFile(StopRequest& stop) : stop_(stop) {}
  void take(FileBatch& files, size_t) override {
    if (!files.empty()) stop_.request();
    files.clear();
  }
  size_t batch_size() const override { return 1; }

 private:
  StopRequest& stop_;
};

// Whether `candidate` (with the negated patterns of the user's list after it) selects a file.
bool selects_a_file(std::vector<std::string> candidate, const std::vector<std::string>& patterns,
                    const HashGlobOptions& options) {
  for (const std::string& pattern : patterns) {
    if (pattern.starts_with('!')) candidate.push_back(pattern);
  }
  StopRequest stop;
  FirstFile sink(stop);
  (void)walk_matching_files(std::move(candidate), walk_options(options), sink, &stop);
  return stop.requested();
}

// Whether the one pattern `pattern` includes a printed file or a directory above one: then the
// patterns together select what it names.
bool selects_printed(const std::string& pattern, const AnyPrinted& any_printed) {
  auto set = compile_pattern_set({pattern});
  if (!set.ok()) return true;  // no hint for a pattern that cannot be judged
  // The paths come in runs sorted by path: a directory above the path before was judged then.
  std::string previous;
  return any_printed([&](std::string_view path) {
    if (decide_entry(*set.value(), path, false) == Decision::Include) return true;
    size_t shared = 0;
    while (shared < path.size() && shared < previous.size() && path[shared] == previous[shared]) {
      ++shared;
    }
    previous.assign(path);
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (slash < shared) continue;
      if (decide_entry(*set.value(), path.substr(0, slash), true) == Decision::Include) return true;
    }
    return false;
  });
}

// The canonical absolute path of `path`, or nullopt.
std::optional<std::string> absolute_of(const std::string& path) {
  auto resolved = canonical_path(path);
  if (!resolved.ok()) return std::nullopt;
  return std::move(*resolved.value);
}

// Why `pattern` can never select a path below the working directory, with a rewritten pattern
// that does (checked) when there is one; nullopt when nothing rules it out.
std::optional<std::string> never_matches(const std::string& pattern,
                                         const std::vector<std::string>& patterns,
                                         const HashGlobOptions& options) {
  auto with_suggestion = [&](std::string reason, std::string suggestion) {
    if (!suggestion.empty() && selects_a_file({suggestion}, patterns, options)) {
      reason += "; write '" + suggestion + "'";
    }
    return "'" + pattern + "' can never match: " + reason;
  };
  std::string_view rest = pattern;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (rest.substr(start, end - start) == "..") {
      return "'" + pattern + "' can never match: a path below --cwd has no '..' component";
    }
    start = end + 1;
  }
  if (pattern.find("//") != std::string::npos) {
    std::string single;
    for (char c : pattern) {
      if (c != '/' || !single.ends_with('/')) single.push_back(c);
    }
    return with_suggestion("a path has no empty component", single);
  }
  if (pattern.starts_with("./")) {
    while (rest.starts_with("./")) rest.remove_prefix(2);
    return with_suggestion("paths are matched relative to --cwd, without a leading './'",
                           std::string(rest));
  }
  if (pattern.starts_with('/')) {
    std::optional<std::string> root = absolute_of(options.cwd.empty() ? "." : options.cwd);
    std::string suggestion;
    if (root && pattern.starts_with(*root + "/")) {
      suggestion = pattern.substr(root->size() + 1);
    } else {
      // Only an absolute path that names something outside: "/src" anchors at --cwd as meant.
      std::string first = pattern.substr(0, pattern.find('/', 1));
      if (first.size() <= 1 || !absolute_of(first) || absolute_of(options.cwd + first)) {
        return std::nullopt;
      }
    }
    return with_suggestion(
        "a leading '/' anchors a pattern at --cwd, not at the root of the file system", suggestion);
  }
  return std::nullopt;
}

// Whether the directories that the literal leading components of the anchored glob `dir` name
// exist below `cwd`: no walk can find anything below a directory that is not there.
bool leading_directories_exist(std::string_view dir, const std::string& cwd) {
  while (dir.starts_with('/')) dir.remove_prefix(1);
  size_t literal = 0;  // the length of the leading components free of glob characters
  for (size_t start = 0; start <= dir.size();) {
    size_t end = std::min(dir.find('/', start), dir.size());
    if (dir.substr(start, end - start).find_first_of("*?[{\\") != std::string_view::npos) break;
    literal = end;
    start = end + 1;
  }
  if (literal == 0) return true;
  auto status = stat_at(kWorkingDirectory, full_path(cwd, dir.substr(0, literal)));
  return status.ok() && status.value->type == EntryType::Directory;
}

// False when `pattern` can get no hint for sure: it is anchored and the directories its literal
// leading components name are missing (unless it is an absolute path, which gets one).
bool worth_judging(const std::string& pattern, const std::string& cwd) {
  std::string_view dir = pattern;
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.find('/') == std::string_view::npos || pattern.starts_with("./")) return true;
  if (("/" + pattern + "/").find("/../") != std::string::npos) return true;
  if (pattern.starts_with('/') && pattern.find('/', 1) != std::string::npos) return true;
  return leading_directories_exist(dir, cwd);
}

// The pattern for the files below the directories that `pattern` matches ("dir", "dir/" or
// "dir/**"): "dir/**" when it is anchored, "**/dir/**" when it matches at any depth; `dir` goes
// to `*dir`. Nothing for a pattern that names no directory, or an anchored one whose leading
// directories are missing.
std::optional<std::string> files_form(const std::string& pattern, const std::string& cwd,
                                      std::string* dir) {
  *dir = pattern;
  while (dir->size() > 1 && dir->ends_with('/')) dir->pop_back();
  // Without a "/" inside, a pattern matches at any depth, and so must the suggestion.
  const bool anchored = dir->find('/') != std::string::npos;
  if (dir->ends_with("/**")) dir->resize(dir->size() - 3);
  if (dir->empty() || *dir == "/" || *dir == "**") return std::nullopt;
  if (anchored && !leading_directories_exist(*dir, cwd)) return std::nullopt;
  return (anchored ? *dir : "**/" + *dir) + "/**";
}

// Patterns that select the files below the directories that `pattern` matches, checked; empty
// when none does.
std::vector<std::string> files_below(const std::string& pattern,
                                     const std::vector<std::string>& patterns,
                                     const HashGlobOptions& options) {
  std::string dir;
  std::optional<std::string> below = files_form(pattern, options.cwd, &dir);
  if (!below) return {};
  // An ignored directory is entered only when a pattern selects it: the second form names it
  // too. It selects whatever the first does, so when it selects nothing, one walk was enough.
  std::vector<std::string> named{dir, *below};
  if (!selects_a_file(named, patterns, options)) return {};
  if (*below != pattern && selects_a_file({*below}, patterns, options)) return {*below};
  return named;
}

// For an anchored `pattern` that selects no file: the directory named by its leading literal
// components (the shallowest that works) that, selected beside it, lets it select files, with
// `pattern` after it; empty when none does. An ignored directory is entered only when a pattern
// selects it, so "node_modules/m/*.js" alone finds nothing below an ignored node_modules.
std::vector<std::string> ignored_above(const std::string& pattern,
                                       const std::vector<std::string>& patterns,
                                       const HashGlobOptions& options) {
  std::string_view rest = pattern;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  for (size_t end = rest.find('/'); end != std::string_view::npos; end = rest.find('/', end + 1)) {
    std::string_view dir = rest.substr(0, end);
    std::string_view last = dir.substr(dir.rfind('/') + 1);
    if (last.empty() || last == "." || last.find_first_of("*?[{\\") != std::string_view::npos) {
      break;
    }
    auto status = stat_at(kWorkingDirectory, full_path(options.cwd, dir));
    if (!status.ok() || status.value->type != EntryType::Directory) break;
    std::vector<std::string> named{std::string(dir), pattern};
    if (selects_a_file(named, patterns, options)) return named;
  }
  return {};
}

}  // namespace

void hint_patterns(const std::vector<std::string>& patterns, const HashGlobOptions& call,
                   const AnyPrinted& any_printed) {
  // The suggestions are judged by the files they find in directories. A walk that lists links
  // (followLinks: false) would count a link to a directory, which is never entered, as a file
  // that "dir" selects, and call it an ignored directory; links to files are listed either way.
  HashGlobOptions options = call;
  options.follow_links = true;
  for (const std::string& pattern : patterns) {
    if (pattern.empty() || pattern[0] == '!' || pattern[0] == '#') continue;
    // Cheap tests first: most patterns that print nothing are ruled out without a look at the
    // printed paths (a walk's worth of matching) or another walk.
    if (!worth_judging(pattern, options.cwd)) continue;
    if (selects_printed(pattern, any_printed)) continue;
    if (std::optional<std::string> why = never_matches(pattern, patterns, options)) {
      write_message(*why);
      continue;
    }
    std::vector<std::string> below = files_below(pattern, patterns, options);
    bool ignored = below.empty() || pattern.ends_with("/**");
    if (below.empty()) below = ignored_above(pattern, patterns, options);
    if (below.empty()) {
      // Directories below an ignored one: their files, once that one is selected too.
      std::string dir;
      if (std::optional<std::string> files = files_form(pattern, options.cwd, &dir)) {
        below = ignored_above(*files, patterns, options);
        ignored = false;
      }
    }
    if (below.empty()) continue;
    if (ignored) {
      write_message(
          "'" + pattern +
          "' selects no file: an ignored directory is entered only when a pattern selects the "
          "directory itself; write " +
          quoted(below));
    } else {
      write_message("'" + pattern + "' matches directories, not the files below them; write " +
                    quoted(below) + " to select those");
    }
  }
}

}  // namespace treesum::cli
