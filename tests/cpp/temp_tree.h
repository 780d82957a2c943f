// A temporary directory for tests, with a temporary home inside it: HOME and XDG_CONFIG_HOME
// point at "home" and "home/.config" while it lives (and git's system configuration is off), so
// the developer's own configuration never leaks in. Helpers lay out files, links and FIFOs and
// run commands in it; everything is removed afterwards, also what a test made unreadable.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace treesum::testing_support {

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
    // Make everything removable again (tests take permissions away), then remove it. The tools
    // work relative to directory handles, so trees deeper than PATH_MAX go too.
    std::string line = "chmod -R u+rwx '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
    if (std::system(line.c_str()) != 0)
      std::fprintf(stderr, "could not remove %s\n", root_.c_str());
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const {
    return relative.empty() ? root_ : root_ + "/" + relative;
  }

  // Creates `relative` and the directories above it; returns the full path.
  std::string mkdir(const std::string& relative) const {
    std::string full = path(relative);
    for (size_t slash = root_.size() + 1; slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
      ::mkdir(full.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(full.c_str(), 0755);
    return full;
  }
  void parent_of(const std::string& relative) const {
    size_t slash = relative.rfind('/');
    if (slash != std::string::npos) mkdir(relative.substr(0, slash));
  }
  // Writes `content` byte for byte (directories are created); returns the full path.
  std::string write(const std::string& relative, const std::string& content) const {
    parent_of(relative);
    std::string full = path(relative);
    FILE* f = std::fopen(full.c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
      ADD_FAILURE() << "cannot write " << full;
    }
    if (f != nullptr) std::fclose(f);
    return full;
  }
  // The content of `relative`, byte for byte; empty when it cannot be read.
  std::string read(const std::string& relative) const {
    std::string content;
    if (FILE* f = std::fopen(path(relative).c_str(), "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
      std::fclose(f);
    }
    return content;
  }
  std::string symlink(const std::string& target, const std::string& relative) const {
    parent_of(relative);
    std::string full = path(relative);
    if (::symlink(target.c_str(), full.c_str()) != 0) ADD_FAILURE() << "symlink " << full;
    return full;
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

// Runs `body` (returning a text) in a forked child and returns that text, followed by "ended by
// signal N" when a signal ended the child; with `seconds`, an alarm ends a child that takes
// longer. For what must not touch the test process: lowered limits, dropped privileges.
template <class F>
std::string in_child(F body, unsigned seconds = 0) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    std::string out = body();
    ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return out + "ended by signal " + std::to_string(WTERMSIG(status));
  return out;
}

}  // namespace treesum::testing_support
