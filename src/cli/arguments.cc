#include "cli/arguments.h"

#include <getopt.h>

#include <cstring>
#include <string_view>

namespace treesum::cli {

const char kUsage[] = R"(usage: treesum COMMAND [options] ARGUMENT...

commands:
  glob [PATTERN...]       the files that the patterns select, one path a line
  hash-git [PATTERN...]   "<git blob id>  <path>" for each selected file
  hash-xxh3 [PATTERN...]  "<XXH3-64 in 16 hexadecimal digits>  <path>" for each selected file
  hash FILE...            "<git blob id>  <path>" for each named file
  stat FILE...            "<mtime in ms> <size>  <path>" for each named path that exists
  check LISTING           hash the files of a listing that hash-git, hash-xxh3 or hash wrote
                          (any form) afresh; print "changed", "removed" or "unreadable" and the
                          path of each file that differs ("-": standard input)
  help                    print this help

Without patterns the discovery commands take every file that the ignore files leave. Paths are
printed relative to --cwd, sorted by their bytes.

options:
  --cwd DIR        the directory to work in (default: the current directory)
  --no-gitignore   do not honour .gitignore files
  -j N             walker threads and worker pool size, 0 to 255 (default: the processor
                   count; 0: two walkers and a pool of the processor count)
  --json           print one JSON document (XXH3 digests in 16 hexadecimal digits)
  --tag            BSD-style lines: "XXH3 (<path>) = <digest>", "GIT (<path>) = <digest>"
  -0, --null       end each record with NUL instead of a line break; paths unescaped
  -c LISTING       the same as check LISTING
  -h, --help       print this help
  --version        print the version

An unreadable file is printed with the digest "null"; a path holding a backslash, LF or CR is
escaped, and its line begins with a backslash. Exit status: 0 done, 1 a named file or --cwd
cannot be read, check found a difference, or the library failed (its code and message on
stderr), 2 bad arguments.)";

namespace {

enum LongOnly { kCwd = 256, kNoGitignore, kJson, kTag, kVersion };

const option kOptions[] = {
    {"cwd", required_argument, nullptr, kCwd},
    {"no-gitignore", no_argument, nullptr, kNoGitignore},
    {"json", no_argument, nullptr, kJson},
    {"tag", no_argument, nullptr, kTag},
    {"null", no_argument, nullptr, '0'},
    {"check", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

std::string option_name(int code) {
  for (const option& o : kOptions) {
    if (o.name != nullptr && o.val == code && code >= 256) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(code);
}

std::optional<size_t> parse_concurrency(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

struct CommandName {
  const char* name;
  Command command;
};
constexpr CommandName kCommands[] = {
    {"glob", Command::Glob}, {"hash-git", Command::HashGit}, {"hash-xxh3", Command::HashXxh3},
    {"hash", Command::Hash}, {"stat", Command::Stat},        {"check", Command::Check},
    {"help", Command::Help},
};

}  // namespace

Result<Invocation, UsageError> parse_arguments(int argc, char** argv) {
  Invocation invocation;
  std::optional<std::string> listing;
  bool help = false, version = false;
  opterr = 0;
  optind = 1;
  // The leading ":" makes a missing value its own answer; without "+" the operands and the
  // options may be interleaved, as they could be before.
  int code;
  while ((code = getopt_long(argc, argv, ":hj:c:0", kOptions, nullptr)) != -1) {
    switch (code) {
      case 'h':
        help = true;
        break;
      case kVersion:
        version = true;
        break;
      case kCwd:
        invocation.cwd = optarg;
        break;
      case kNoGitignore:
        invocation.gitignore = false;
        break;
      case kJson:
        invocation.json = true;
        break;
      case kTag:
        invocation.tag = true;
        break;
      case '0':
        invocation.null = true;
        break;
      case 'c':
        listing = optarg;
        break;
      case 'j': {
        invocation.concurrency = parse_concurrency(optarg);
        if (!invocation.concurrency) {
          return UsageError{std::string("-j needs a whole number from 0 to 255, not '") + optarg +
                            "'"};
        }
        break;
      }
      case ':':
        return UsageError{option_name(optopt) + " needs a value"};
      default: {
        // An unknown long option leaves optopt 0; the argument itself is the one just passed.
        std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                       : std::string(argv[optind - 1]);
        return UsageError{"unknown option '" + name + "'"};
      }
    }
  }
  if (help) {
    invocation.command = Command::Help;
    return invocation;
  }
  if (version) {
    invocation.command = Command::Version;
    return invocation;
  }
  std::vector<std::string> positionals(argv + optind, argv + argc);
  if (listing) {
    if (!positionals.empty()) {
      return UsageError{"-c takes the place of a command: unexpected '" + positionals[0] + "'"};
    }
    positionals = {"check", *listing};
  }
  if (positionals.empty()) {
    return UsageError{"missing command (glob, hash-git, hash-xxh3, hash, stat, check or help)"};
  }
  const CommandName* found = nullptr;
  for (const CommandName& entry : kCommands) {
    if (positionals[0] == entry.name) found = &entry;
  }
  if (found == nullptr) return UsageError{"unknown command '" + positionals[0] + "'"};
  invocation.command = found->command;
  invocation.operands.assign(positionals.begin() + 1, positionals.end());

  Command command = invocation.command;
  // Without patterns the discovery commands take every file that the ignore files leave; a
  // pattern such as '**/*' would outrank them and select ignored files too.
  if (invocation.operands.empty() && (command == Command::Hash || command == Command::Stat)) {
    return UsageError{positionals[0] + " needs at least one FILE"};
  }
  if (command == Command::Check && invocation.operands.size() != 1) {
    return UsageError{"check needs one LISTING (- for standard input)"};
  }
  bool digests =
      command == Command::HashGit || command == Command::HashXxh3 || command == Command::Hash;
  if (invocation.tag && !digests) {
    return UsageError{"--tag goes with hash-git, hash-xxh3 and hash"};
  }
  if (invocation.json && command == Command::Check) {
    return UsageError{"--json goes with glob, hash-git, hash-xxh3, hash and stat"};
  }
  if (invocation.json && (invocation.tag || invocation.null)) {
    return UsageError{std::string("--json and ") + (invocation.tag ? "--tag" : "-0") +
                      " cannot be combined"};
  }
  return invocation;
}

}  // namespace treesum::cli
