// Fixtures of the hashing tests: a temporary directory (temp_tree.h), the real tools that answer
// the same questions (git hash-object --no-filters for blob ids, xxhsum -H3 for XXH3), a plain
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

#include "temp_tree.h"

namespace treesum::hash_testing {

using testing_support::ScopedEnv;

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
