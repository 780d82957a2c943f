/*
 * Turns the command line into an Invocation or a UsageError that carries the message to show.
 * Parsing runs in two stages: a getopt_long loop collects options in whatever order they come,
 * then the command is found among the operands and the combination is checked. Rules that depend
 * on the command wait for the second stage, since an option may stand before the command it
 * belongs to. The -c form is rewritten into an ordinary check command in between, so both
 * spellings pass the same checks. The scan uses getopt's global variables, so two threads must not
 * parse at once.
 */
#include "cli/arguments.h"

#include <getopt.h>

#include <cstring>
#include <string_view>

namespace treesum::cli {

// The limits and combinations described here are enforced by parse_arguments, and the command and
// option names come from the tables below, so a change to one needs the other. The text ends
// without a line break.
const char kUsage[] = R"(usage: treesum COMMAND [options] ARGUMENT...

commands:
  glob [PATTERN...]       the files that the patterns select, one path a line
  hash-git [PATTERN...]   "<git blob id>  <path>" for each selected file
  hash-xxh3 [PATTERN...]  "<XXH3-64 in 16 hexadecimal digits>  <path>" for each selected file
  hash FILE...            "<git blob id>  <path>" for each named file ("-": the names are read
                          from standard input, a line each, a CR before the LF dropped as in a
                          list made on Windows; NUL-separated with -0, for any name)
  stat FILE...            "<mtime in ms> <size>  <path>" for each named path that exists ("-"
                          as for hash)
  check LISTING [PATTERN...]
                          hash the files of a listing that hash-git, hash-xxh3 or hash wrote (any
                          form; "-": standard input) afresh and print "<path>: OK", "<path>:
                          FAILED" or "<path>: FAILED open or read" for each; with patterns (or
                          --new) also "<path>: NEW" for each file they select that the listing
                          lacks, in the listing's form (from the root if all its paths are).
                          LISTING and --cache FILE are named from the current directory, the
                          listed paths from --cwd
  help                    print this help

Without patterns the discovery commands take every file that the ignore files leave. Paths are
printed relative to --cwd, sorted by their bytes.

Digests: by default the library's, over the content with CR LF taken as LF in text files (so a
checkout with either line ending gives the same digests: use these for a build cache). --raw
gives digests of the bytes as stored, which are what `xxhsum -H3` and `git hash-object
--no-filters` compute, and lists and hashes every symbolic link as git records it (the blob of
its target text), so that `hash-git --raw` in a clean checkout gives the ids of `git ls-files
-s`. --tag lines are xxhsum's format and always carry raw digests; check verifies a --tag line
by the raw rule, other lines and JSON by the default rule (by the raw one with check --raw).

options:
  --cwd DIR          the directory to work in (default: the current directory)
  --no-gitignore, --no-ignore-vcs
                     do not honour .gitignore files (.ignore files, info/exclude and the
                     global excludes file still count)
  -j, --threads N    walker threads and worker pool size, 0 to 255 (default: the processor
                     count; 0: two walkers and a pool of the processor count)
  --raw              digests of the bytes as stored; links listed and hashed as git does
  --cache FILE       keep each file's digest with its status in FILE (hash-git, hash-xxh3, hash,
                     check); a file whose status has not changed since is not read again. A
                     missing or invalid FILE counts as empty; one that cannot be written is a
                     warning on stderr, and the exit status stays what it would be
  --json             print one JSON document (XXH3 digests in 16 hexadecimal digits); a byte of a
                     path that is not UTF-8 is written as the escape \udc80 to \udcff
  --tag              BSD-style lines with raw digests: "XXH3 (<path>) = <digest>", "GIT (<path>)
                     = <digest>"
  -0, --null         end each record with NUL instead of a line break; paths unescaped
  --absolute-path    print each path from the root: the directory's canonical path, then the
                     path below it
  -c LISTING         the same as check LISTING (patterns may follow)
  -V, --version      print the version
  -h, --help         print this help
check options:
  --raw              verify lines without a tag and JSON by the raw rule
  --new              walk (as the discovery commands do without patterns) and report NEW files
  --quiet            print no OK lines
  --status           print nothing; the exit status tells
  --strict           a malformed line fails the check
  --ignore-missing   say nothing of a listed file that no longer exists

An unreadable file is printed with the digest "null"; a path holding a backslash, LF or CR is
escaped, and its line begins with a backslash. No --max-depth, --follow or --hidden: every depth
is walked, links to directories are not entered, hidden files are always listed.

exit status:
  0  done; for check: every listed file verified and no new file
  1  something changed or failed: check found a FAILED, NEW or unreadable file, a malformed line
     under --strict, or no well-formed line; a named file or --cwd cannot be read; the output
     cannot be written; the patterns cannot be combined; the system failed
  2  usage: a bad argument, a malformed pattern, a listing that check cannot read as given)";

namespace {

// Codes for options without a short letter start at 256, above every character value, so they
// cannot clash with a letter in the switch. option_name relies on the same boundary.
enum LongOnly {
  kCwd = 256,
  kNoGitignore,
  kJson,
  kTag,
  kRaw,
  kAbsolutePath,
  kQuiet,
  kStatus,
  kStrict,
  kIgnoreMissing,
  kNew,
  kCache,
};

// Two names may share a code, as --no-gitignore and --no-ignore-vcs do, and a long name with a
// short form returns its letter, so one case serves both. getopt_long needs the all-zero entry to
// find the end of the table.
const option kOptions[] = {
    {"cwd", required_argument, nullptr, kCwd},
    {"no-gitignore", no_argument, nullptr, kNoGitignore},
    {"no-ignore-vcs", no_argument, nullptr, kNoGitignore},
    {"threads", required_argument, nullptr, 'j'},
    {"json", no_argument, nullptr, kJson},
    {"tag", no_argument, nullptr, kTag},
    {"raw", no_argument, nullptr, kRaw},
    {"cache", required_argument, nullptr, kCache},
    {"null", no_argument, nullptr, '0'},
    {"absolute-path", no_argument, nullptr, kAbsolutePath},
    {"quiet", no_argument, nullptr, kQuiet},
    {"status", no_argument, nullptr, kStatus},
    {"strict", no_argument, nullptr, kStrict},
    {"ignore-missing", no_argument, nullptr, kIgnoreMissing},
    {"new", no_argument, nullptr, kNew},
    {"check", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Gives the spelling used in the message for a missing value. A code from 256 up is looked up by
// its long name, so kCwd gives "--cwd"; a letter is shown in its short form, so --threads without
// a value is reported as "-j".
std::string option_name(int code) {
  for (const option& o : kOptions) {
    // The name is tested first because the closing entry has none.
    if (o.name != nullptr && o.val == code && code >= 256) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(code);
}

// Accepts one to three decimal digits and nothing else, so a sign, a space or a suffix is refused
// where strtoul would let it pass. "007" gives 7, while "256" and "-1" give nullopt.
std::optional<size_t> parse_concurrency(std::string_view text) {
  // Three digits reach 999 at most, so the sum below cannot overflow.
  if (text.empty() || text.size() > 3) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

// Ties the word typed to its command. Version has no row here, because only -V and --version
// select it.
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

// The first bad option ends the parse, so an error that comes before --help on the line wins over
// it. After the loop, help is answered first, then version, and only then are the operands looked
// at.
Result<Invocation, UsageError> parse_arguments(int argc, char** argv) {
  Invocation invocation;
  // Kept apart from the operands until the scan is over, because the patterns that belong to it
  // may still follow.
  std::optional<std::string> listing;
  bool help = false, version = false;
  const char* check_only = nullptr;  // the last option given that only check takes
  // Stops getopt from printing its own messages; the errors are returned to the caller instead.
  opterr = 0;
  // Restarts the scan at the first argument, since getopt keeps its position in a global between
  // calls.
  optind = 1;
  // The leading ":" makes a missing value its own answer; without "+" the operands and the
  // options may be interleaved, as they could be before.
  int code;
  int long_index = -1;  // set by getopt_long when the option was given by its long name
  while ((code = getopt_long(argc, argv, ":hVj:c:0", kOptions, &long_index)) != -1) {
    // getopt_long sets the index only for long names, so it is read and reset on every round.
    // Without the reset, a bad -j after --json would be reported as --threads.
    const bool by_long_name = long_index >= 0;
    long_index = -1;
    switch (code) {
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case kRaw:
        invocation.raw = true;
        break;
      case kCache:
        // When an option with a value is repeated, the last value stands.
        invocation.cache = optarg;
        break;
      case kAbsolutePath:
        invocation.absolute_path = true;
        break;
      case kQuiet:
        invocation.quiet = true;
        // Only the name is noted here, since the command may not have been seen yet. With several
        // such options, the error names the last one given.
        check_only = "--quiet";
        break;
      case kStatus:
        invocation.status_only = true;
        check_only = "--status";
        break;
      case kStrict:
        invocation.strict = true;
        check_only = "--strict";
        break;
      case kIgnoreMissing:
        invocation.ignore_missing = true;
        check_only = "--ignore-missing";
        break;
      case kNew:
        invocation.new_files = true;
        check_only = "--new";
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
        // An empty concurrency means that the option was not given, so a value that fails to parse
        // must be an error here and not slip through as the default.
        if (!invocation.concurrency) {
          return UsageError{std::string(by_long_name ? "--threads" : "-j") +
                            " needs a whole number from 0 to 255, not '" + optarg + "'"};
        }
        break;
      }
      // The leading colon in the option string selects this answer, and optopt then holds the code
      // of the option whose value is missing.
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
  // Returns before any operand is examined, so --help works without a command and beside
  // combinations that would be refused below. The word help goes through the later checks instead:
  // `help --tag` is an error, while `--help --tag` prints the help.
  if (help) {
    invocation.command = Command::Help;
    return invocation;
  }
  if (version) {
    invocation.command = Command::Version;
    return invocation;
  }
  // By now getopt_long has moved the options ahead of the operands, so everything from optind on
  // is an operand, in the order typed. Arguments after "--" end up here too, even those that begin
  // with a dash.
  std::vector<std::string> positionals(argv + optind, argv + argc);
  // The match is exact, with no abbreviations. The pointer refers to the static table, so it stays
  // valid after the call.
  auto command_named = [](const std::string& name) -> const CommandName* {
    for (const CommandName& entry : kCommands) {
      if (name == entry.name) return &entry;
    }
    return nullptr;
  };
  // Only the first operand is compared with the command names: `-c list src` goes on, while `-c
  // list hash` is refused.
  if (listing) {
    // The operands after -c LISTING are check's patterns; a command among them is a mistake.
    if (!positionals.empty() && command_named(positionals[0]) != nullptr) {
      return UsageError{"-c takes the place of a command: unexpected '" + positionals[0] + "'"};
    }
    // Puts the operands in the order that the check command itself would have, so `-c list src`
    // becomes check, list, src and needs no special case below.
    positionals.insert(positionals.begin(), {"check", *listing});
  }
  // Must come before the first element is read; the -c form can never be empty here.
  if (positionals.empty()) {
    return UsageError{"missing command (glob, hash-git, hash-xxh3, hash, stat, check or help)"};
  }
  const CommandName* found = command_named(positionals[0]);
  if (found == nullptr) return UsageError{"unknown command '" + positionals[0] + "'"};
  invocation.command = found->command;
  // Leaves out the command word, so for check the listing is operand 0 and the patterns start at
  // operand 1.
  invocation.operands.assign(positionals.begin() + 1, positionals.end());

  Command command = invocation.command;
  // Without patterns the discovery commands take every file that the ignore files leave; a
  // pattern such as '**/*' would outrank them and select ignored files too.
  if (invocation.operands.empty() && (command == Command::Hash || command == Command::Stat)) {
    return UsageError{positionals[0] + " needs at least one FILE"};
  }
  if (command == Command::Hash || command == Command::Stat) {
    // An empty name would stand for --cwd itself.
    for (const std::string& name : invocation.operands) {
      if (name.empty()) return UsageError{positionals[0] + ": an empty FILE names no file"};
    }
  }
  if (command == Command::Check) {
    if (invocation.operands.empty()) {
      return UsageError{"check needs one LISTING (- for standard input)"};
    }
    // Patterns after the listing imply --new, since they are what new files are selected by.
    if (invocation.operands.size() > 1) invocation.new_files = true;
  } else if (check_only != nullptr) {
    // Reached only for commands other than check, so a check option given with one of them is an
    // error and not silently ignored.
    return UsageError{std::string(check_only) + " goes with check"};
  }
  // The commands that print digests; the three rules that follow all build on this set.
  bool digests =
      command == Command::HashGit || command == Command::HashXxh3 || command == Command::Hash;
  // check is refused as well, because it takes the tag form from each line of the listing.
  if (invocation.tag && !digests) {
    return UsageError{"--tag goes with hash-git, hash-xxh3 and hash"};
  }
  // Unlike --tag, this is open to check, where it sets the rule for lines that carry no tag.
  if (invocation.raw && !digests && command != Command::Check) {
    return UsageError{"--raw goes with hash-git, hash-xxh3, hash and check"};
  }
  // Follows the same set as --raw, since check computes digests too; glob and stat have none to
  // keep.
  if (invocation.cache && !digests && command != Command::Check) {
    return UsageError{"--cache goes with hash-git, hash-xxh3, hash and check"};
  }
  if (invocation.absolute_path && command == Command::Check) {
    return UsageError{"--absolute-path goes with glob, hash-git, hash-xxh3, hash and stat"};
  }
  if (invocation.json && command == Command::Check) {
    return UsageError{"--json goes with glob, hash-git, hash-xxh3, hash and stat"};
  }
  // The JSON output is a single document, so neither a line format nor a record separator applies
  // to it. If both are given, the message names --tag.
  if (invocation.json && (invocation.tag || invocation.null)) {
    return UsageError{std::string("--json and ") + (invocation.tag ? "--tag" : "-0") +
                      " cannot be combined"};
  }
  return invocation;
}

}  // namespace treesum::cli
