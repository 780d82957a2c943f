// Reading back what the hashing commands wrote, for `check`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace treesum::cli {

enum class DigestKind { Xxh3, Git };

struct ListedFile {
  std::string path;  // relative to --cwd, as printed
  DigestKind kind = DigestKind::Git;
  // The digest in lowercase hexadecimal; nullopt where the listing says "null" (unreadable).
  std::optional<std::string> digest;
};

// The entries of a listing in any form that hash-git, hash-xxh3 and hash print: lines of
// "<digest>  <path>" or "<TAG> (<path>) = <digest>" (either escaped as write_record escapes),
// NUL-terminated records of those when `null_records`, or a JSON object from path to digest.
// The kind of a digest follows from its length (16: XXH3, 40: git) or tag; a "null" entry takes
// the kind of the listing's other entries. Error: a record or document of another shape
// (InvalidArgument, naming `name` and the line).
Result<std::vector<ListedFile>> parse_listing(std::string_view text, bool null_records,
                                              std::string_view name);

// The tag that --tag lines carry for each kind.
std::string_view tag_of(DigestKind kind);

}  // namespace treesum::cli
