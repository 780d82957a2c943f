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
  // Patterns, file names, or the one listing of `check` ("-" for standard input).
  std::vector<std::string> operands;
  std::optional<std::string> cwd;
  bool gitignore = true;
  std::optional<size_t> concurrency;  // -j: walker threads and worker pool size, 0 to 255
  bool json = false;
  bool tag = false;   // BSD-style "XXH3 (path) = digest" lines
  bool null = false;  // NUL-terminated records with the paths' own bytes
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
