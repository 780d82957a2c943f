// The command line: which command, its operands and its options.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace treesum::cli {

enum class Command { Glob, HashGit, HashXxh3, Hash, Stat, Check, Help, Version };

struct Invocation {
  Command command = Command::Help;
  // Patterns; file names ("-": names read from standard input); or the listing of `check` ("-"
  // for standard input) followed by its patterns.
  std::vector<std::string> operands;
  std::optional<std::string> cwd;
  bool gitignore = true;
  std::optional<size_t> concurrency;  // -j: walker threads and worker pool size, 0 to 255
  bool json = false;
  bool tag = false;   // BSD-style "XXH3 (path) = digest" lines, which carry stored digests
  bool null = false;  // NUL-terminated records with the paths' own bytes
  std::optional<std::string> cache;  // --cache FILE: the digest cache (cache/digest_cache.h)
  bool raw = false;            // digests of the bytes as stored (kStoredRule), not the library's
  bool absolute_path = false;  // paths printed from the file system's root
  // check: print failures only / nothing; a malformed line fails; a missing file is passed
  // over; the walk for files the listing lacks (also implied by patterns after the LISTING).
  bool quiet = false;
  bool status_only = false;
  bool strict = false;
  bool ignore_missing = false;
  bool new_files = false;
};

// A command line that cannot run; the message is printed after "treesum: ".
struct UsageError {
  std::string message;
};

// Parses argv[1..argc). Options may come before, between and after the operands; "--" ends
// them. Not thread-safe (getopt_long keeps its state in globals).
Result<Invocation, UsageError> parse_arguments(int argc, char** argv);

// The text that `help`, -h and --help print.
extern const char kUsage[];

}  // namespace treesum::cli
