// Fixtures of the hashing tests: a temporary directory (with HOME and XDG_CONFIG_HOME pointed at
// a home inside it while it lives), files written byte for byte, the real tools that answer the
// same questions (git hash-object --no-filters for blob ids, xxhsum -H3 for XXH3), a plain
// reference of the line-ending rule and a seeded generator of contents.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace treesum::hash_testing {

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

class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/treesum-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    ::mkdir((root_ + "/.home").c_str(), 0700);
    home_.emplace("HOME", root_ + "/.home");
    config_.emplace("XDG_CONFIG_HOME", root_ + "/.home/.config");
  }
  ~TempDir() {
    home_.reset();
    config_.reset();
    // Give back permissions that a test took away, so the tree can be removed.
    ::nftw(
        root_.c_str(),
        [](const char* path, const struct stat* st, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DNR) ::chmod(path, 0700);
          if (type == FTW_F) ::chmod(path, (st->st_mode & 07777) | 0600);
          return 0;
        },
        16, FTW_PHYS);
    ::nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Writes `bytes` to `relative` (directories are created); returns the full path.
  std::string write(const std::string& relative, const std::string& bytes) const {
    std::string full = path(relative);
    for (size_t slash = full.find('/', root_.size() + 1); slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
      ::mkdir(full.substr(0, slash).c_str(), 0700);
    }
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << full;
    return full;
  }

  std::string mkdir(const std::string& relative) const {
    std::string full = path(relative);
    ::mkdir(full.c_str(), 0700);
    return full;
  }

  std::string symlink(const std::string& target, const std::string& relative) const {
    std::string full = path(relative);
    if (::symlink(target.c_str(), full.c_str()) != 0) ADD_FAILURE() << "symlink " << full;
    return full;
  }

 private:
  std::string root_;
  std::optional<ScopedEnv> home_, config_;
};

// The standard output of a shell command; the test fails when the command does.
inline std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return output;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string joined_paths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& path : paths) joined += " '" + path + "'";
  return joined;
}

// git's blob id of each file's bytes as they are, in order.
inline std::vector<std::string> git_blob_ids(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return lines_of(run_command("git hash-object --no-filters --" + joined_paths(paths)));
}

// xxhsum's XXH3-64 of each file's bytes, in order ("XXH3 (path) = hex" lines).
inline std::vector<uint64_t> xxhsum_h3(const std::vector<std::string>& paths) {
  std::vector<uint64_t> digests;
  if (paths.empty()) return digests;
  for (const std::string& line : lines_of(run_command("xxhsum -H3" + joined_paths(paths)))) {
    digests.push_back(std::stoull(line.substr(line.rfind(' ') + 1), nullptr, 16));
  }
  return digests;
}

// The line-ending rule written as plainly as it can be: for text (no NUL in the first 8000
// bytes), drop each CR that an LF follows and a CR that ends the content.
inline std::string reference_normalized(const std::string& raw) {
  if (raw.substr(0, 8000).find('\0') != std::string::npos) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    bool last = i + 1 == raw.size();
    if (raw[i] == '\r' && (last || raw[i + 1] == '\n')) continue;
    out += raw[i];
  }
  return out;
}

// `size` bytes of text drawn from a seeded generator, with CR, LF and CR LF mixed in.
inline std::string generated_text(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 \t\r\n\r\n\xc3\xa9\x7f";
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string text(size, ' ');
  for (char& c : text) c = kAlphabet[pick(random)];
  return text;
}

}  // namespace treesum::hash_testing
