// Fixtures of the discovery tests: a walk that returns its file set as an ordered set, on trees
// laid out in a TempTree (temp_tree.h).
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/options.h"
#include "glob/walk.h"
#include "lib/status.h"
#include "phase/file_set.h"
#include "temp_tree.h"

namespace treesum::testing_support {

// The set's walker paths, as glob returns them.
inline std::set<std::string> drain(FileSet& files) {
  std::set<std::string> out;
  for (size_t i = 0; i < files.parts(); ++i) {
    for (PathText path : files.take_part(i)) {
      std::string walker_path;
      files.root().join(path.view(), walker_path);
      out.insert(std::move(walker_path));
    }
  }
  return out;
}

struct WalkOutcome {
  bool ok = false;
  bool null_set = false;
  std::string error;
  std::set<std::string> paths;
};

inline WalkOutcome walk(const std::string& cwd, std::vector<std::string> globs = {},
                        bool gitignore = true, std::optional<size_t> concurrency = {}) {
  HashGlobOptions options;
  options.cwd = cwd;
  options.gitignore = gitignore;
  options.concurrency = concurrency;
  auto result = find_matching_files(std::move(globs), options);
  WalkOutcome outcome;
  if (!result.ok() && result.error().code == ErrorCode::NoPatternSet) {
    outcome.ok = true;
    outcome.null_set = true;
    return outcome;
  }
  if (!result.ok()) {
    // Named as the add-on throws it.
    outcome.error =
        std::string(status_name(status_of(result.error().code))) + ": " + result.error().message;
    return outcome;
  }
  outcome.ok = true;
  outcome.paths = drain(*result.value());
  return outcome;
}

// The walk's paths with the `cwd` prefix and its "/" removed; paths not below it stay whole.
inline std::set<std::string> relative_to(const std::string& cwd,
                                         const std::set<std::string>& paths) {
  std::string prefix = cwd.empty() || cwd.back() == '/' ? cwd : cwd + "/";
  std::set<std::string> out;
  for (const std::string& p : paths) {
    out.insert(p.compare(0, prefix.size(), prefix) == 0 ? p.substr(prefix.size()) : p);
  }
  return out;
}

}  // namespace treesum::testing_support
