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
  // A "<TAG> (<path>) = <digest>" line, whose digest is of the bytes as stored.
  bool tagged = false;
};

struct Listing {
  std::vector<ListedFile> files;
  size_t malformed = 0;  // records of none of the printed shapes, which were passed over
};

// The entries of a listing in any form that hash-git, hash-xxh3 and hash print: lines of
// "<digest>  <path>" or "<TAG> (<path>) = <digest>" (either escaped as write_record escapes),
// NUL-terminated records of those when `null_records`, or a JSON object from path to digest
// (a key's escapes \udc80 to \udcff stand for the bytes 0x80 to 0xff, as append_json_string
// writes them). The kind of a digest follows from its length (16: XXH3, 40: git) or tag; a
// "null" entry takes the kind of the listing's other entries. A record of another shape is
// counted in `malformed`. Error (InvalidArgument, naming `name`): a JSON document of another
// shape (glob's array of paths and stat's object of statuses among them), NUL bytes in a
// listing read without `null_records`, or line breaks and no NUL byte in one read with it.
Result<Listing> parse_listing(std::string_view text, bool null_records, std::string_view name);

// What check reads, as its messages about a listing it refuses say.
inline constexpr std::string_view kListingsChecked =
    "check reads the listings of hash-git, hash-xxh3 and hash, not those of glob or stat";

// The tag that --tag lines carry for each kind.
std::string_view tag_of(DigestKind kind);

}  // namespace treesum::cli
