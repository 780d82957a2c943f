// What the command reads beside the tree: listings and names from a file or standard input, and
// why a file it was asked for cannot be read.
#pragma once

#include <optional>
#include <string>

#include "common/fs.h"

namespace treesum::cli {

// The whole of the file at `path`, or of standard input for "-". nullopt with the reason (as
// strerror puts it) in `reason` when it cannot be opened or read.
std::optional<std::string> read_whole(const std::string& path, std::string* reason);

// Why `full_path` cannot be read as a file, as strerror puts it ("No such file or directory",
// "Is a directory", "not a regular file", ...).
std::string read_failure_reason(const std::string& full_path);

// Whether nothing exists at `path` (symbolic links followed): it or a directory on its way is
// missing.
bool is_missing(const AnchoredPath& path);

}  // namespace treesum::cli
