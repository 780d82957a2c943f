#include "cli/hints.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "common/fs.h"
#include "common/stop.h"
#include "glob/pattern_set.h"
#include "glob/walk.h"

namespace treesum::cli {
namespace {

void hint(std::string_view message) {
  std::string line = "treesum: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string quoted(const std::vector<std::string>& patterns) {
  std::string text;
  for (const std::string& pattern : patterns) {
    if (!text.empty()) text.push_back(' ');
    text += "'" + pattern + "'";
  }
  return text;
}

// Stops its walk at the first file.
class FirstFile final : public FileSink {
 public:
  explicit FirstFile(StopRequest& stop) : stop_(stop) {}
  void take(PathBatch& paths, size_t) override {
    if (!paths.empty()) stop_.request();
    paths.clear();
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
  (void)walk_matching_files(std::move(candidate), options, sink, &stop);
  return stop.requested();
}

// Whether the one pattern `pattern` includes a printed file or a directory above one: then the
// patterns together select what it names.
bool selects_printed(const std::string& pattern, const HashGlobOptions& options,
                     const AnyPrinted& any_printed) {
  auto set = compile_pattern_set(options.cwd, {pattern});
  if (!set.ok()) return true;  // no hint for a pattern that cannot be judged
  const std::string prefix = options.cwd.ends_with('/') ? options.cwd : options.cwd + "/";
  std::string walker_path;
  return any_printed([&](std::string_view path) {
    walker_path.assign(prefix).append(path);
    if (decide_entry(*set.value(), walker_path, false) == Decision::Include) return true;
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      walker_path.assign(prefix).append(path.substr(0, slash));
      if (decide_entry(*set.value(), walker_path, true) == Decision::Include) return true;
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

// Patterns that select the files below the directories that `pattern` matches, checked; empty
// when none does.
std::vector<std::string> files_below(const std::string& pattern,
                                     const std::vector<std::string>& patterns,
                                     const HashGlobOptions& options) {
  std::string dir = pattern;
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  // Without a "/" inside, a pattern matches at any depth, and so must the suggestion.
  const bool anchored = dir.find('/') != std::string::npos;
  if (dir.ends_with("/**")) dir.resize(dir.size() - 3);
  if (dir.empty() || dir == "/" || dir == "**") return {};
  std::string below = (anchored ? dir : "**/" + dir) + "/**";
  // An ignored directory is entered only when a pattern selects it: the second form names it.
  for (std::vector<std::string> candidate :
       {std::vector<std::string>{below}, std::vector<std::string>{dir, below}}) {
    if (candidate.size() == 1 && candidate[0] == pattern) continue;
    if (selects_a_file(candidate, patterns, options)) return candidate;
  }
  return {};
}

}  // namespace

void hint_patterns(const std::vector<std::string>& patterns, const HashGlobOptions& options,
                   const AnyPrinted& any_printed) {
  for (const std::string& pattern : patterns) {
    if (pattern.empty() || pattern[0] == '!' || pattern[0] == '#') continue;
    if (selects_printed(pattern, options, any_printed)) continue;
    if (std::optional<std::string> why = never_matches(pattern, patterns, options)) {
      hint(*why);
      continue;
    }
    std::vector<std::string> below = files_below(pattern, patterns, options);
    if (below.empty()) continue;
    if (pattern.ends_with("/**")) {
      hint("'" + pattern +
           "' selects no file: an ignored directory is entered only when a pattern selects the "
           "directory itself; write " +
           quoted(below));
    } else {
      hint("'" + pattern + "' matches directories, not the files below them; write " +
           quoted(below) + " to select those");
    }
  }
}

}  // namespace treesum::cli
