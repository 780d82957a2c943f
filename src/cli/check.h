// `check`: a listing that the hashing commands wrote, verified against the files as they are
// now, with the verdicts printed as sha1sum and xxhsum print theirs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/listing.h"
#include "cli/output.h"
#include "common/result.h"

namespace treesum {
class DigestCache;
}

namespace treesum::cli {

struct CheckSettings {
  std::string cwd;                        // what the listed paths are relative to
  Framing framing;                        // of the verdict records
  bool raw = false;                       // lines without a tag and JSON carry stored digests
  bool quiet = false;                     // no OK records
  bool status_only = false;               // no records and no warnings: the exit status alone
  bool strict = false;                    // a malformed record fails the check
  bool ignore_missing = false;            // a listed file that no longer exists is passed over
  treesum::DigestCache* cache = nullptr;  // --cache, nullable
};

// One check of one listing. Used by one thread; verify() runs the digests on the worker pool.
class Check {
 public:
  Check(CheckSettings settings, Listing listing);
  // Resolves the canonical path of `cwd` when a listed path is absolute.

  // Digests every listed file afresh: a --tag line by the stored rule, other lines and JSON by
  // the library's (the stored one under `raw`). Error: a shortage of descriptors or memory that
  // lasted (as the digests report it).
  Status verify();

  // Whether every listed digest is taken by the stored rule (check --raw, or --tag lines only):
  // such a listing was made by a walk that lists links as git does, and NEW is judged by one.
  bool stored_rule() const;

  // Whether the listing names the file at `path` (relative to `cwd`, as a walk gives it), in any
  // form that reaches it without a link: "a/b", "./a//b", or from the root, as --absolute-path
  // or a tool given absolute names writes it.
  bool lists(std::string_view path) const;

  // `path` (relative to `cwd`, as a walk gives it) in the listing's form: from the root (the
  // canonical path of `cwd`) when every listed path is absolute, as it is.
  std::string in_listed_form(std::string_view path) const;

  // Prints "<path>: OK", "<path>: FAILED" or "<path>: FAILED open or read" for each listed
  // file in listing order, then "<path>: NEW" for each of `new_paths` (in_listed_form), to
  // `out`; the reason of
  // each unreadable file and a summary of what failed go to stderr, each line after
  // "treesum: ". Returns the exit status: 0 when every listed file matched and nothing is new,
  // 1 otherwise, and 1 when no record was well-formed (or, under ignore_missing, none verified).
  int report(Output& out, const std::vector<std::string>& new_paths,
             std::string_view listing_name) const;

 private:
  enum class Verdict : uint8_t { Ok, Failed, Unreadable, Missing };

  CheckSettings settings_;
  Listing listing_;
  std::vector<Verdict> verdicts_;
  std::vector<std::string> sorted_keys_;  // of listing_, relative to cwd where they can be
  std::string root_;                      // the canonical path of cwd, when a path is absolute
  bool all_absolute_ = false;
};

}  // namespace treesum::cli
