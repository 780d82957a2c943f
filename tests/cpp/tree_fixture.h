// Fixture trees for the discovery tests: a temporary directory with a temporary home inside it
// (HOME and XDG_CONFIG_HOME point there while the fixture lives, so the developer's own git
// configuration never leaks in), helpers to lay out files, links and FIFOs, and a walk that
// returns its file set as an ordered set.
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

#include "common/concurrent_map.h"
#include "common/options.h"
#include "glob/walk.h"

namespace treesum::testing_support {

inline std::set<std::string> drain(FileSet& files) {
  std::set<std::string> out;
  for (size_t i = 0; i < files.shards(); ++i) {
    for (auto& [key, value] : files.take_shard(i)) out.insert(key);
  }
  return out;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/treesum-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Readable by others, so that a test can walk it after dropping privileges.
    ::chmod(root_.c_str(), 0755);
    mkdir("home/.config");
    home_.emplace("HOME", path("home"));
    xdg_.emplace("XDG_CONFIG_HOME", path("home/.config"));
    git_system_.emplace("GIT_CONFIG_NOSYSTEM", "1");
  }
  ~TempTree() {
    xdg_.reset();
    home_.reset();
    git_system_.reset();
    // Make everything removable again (tests take permissions away).
    ::nftw(
        root_.c_str(),
        [](const char* p, const struct stat*, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DNR) ::chmod(p, 0755);
          return 0;
        },
        16, FTW_PHYS);
    ::nftw(
        root_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
          ::remove(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }

  void mkdir(const std::string& relative) const {
    std::string full = path(relative);
    for (size_t slash = root_.size() + 1; slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
      ::mkdir(full.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(full.c_str(), 0755);
  }
  void parent_of(const std::string& relative) const {
    size_t slash = relative.rfind('/');
    if (slash != std::string::npos) mkdir(relative.substr(0, slash));
  }
  void write(const std::string& relative, const std::string& content) const {
    parent_of(relative);
    FILE* f = std::fopen(path(relative).c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  void symlink(const std::string& target, const std::string& relative) const {
    parent_of(relative);
    ::symlink(target.c_str(), path(relative).c_str());
  }
  void fifo(const std::string& relative) const {
    parent_of(relative);
    ::mkfifo(path(relative).c_str(), 0644);
  }
  // Runs a shell command in the fixture's root; returns its exit status.
  int run(const std::string& command) const {
    std::string line = "cd '" + root_ + "' && " + command;
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A command's standard output.
  std::string capture(const std::string& command) const {
    std::string line = "cd '" + root_ + "' && " + command;
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }

 private:
  std::string root_;
  std::optional<ScopedEnv> home_, xdg_, git_system_;
};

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
  if (!result.ok()) {
    outcome.error = std::string(status_name(result.error().status)) + ": " + result.error().message;
    return outcome;
  }
  outcome.ok = true;
  if (!result.value()) {
    outcome.null_set = true;
    return outcome;
  }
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
