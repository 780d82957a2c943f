// Digests of many files on the process-wide worker pool, collected by path key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent_map.h"
#include "common/result.h"

namespace treesum {

// Creates the process-wide pool with `n` threads (0: the default size) if it does not exist yet
// and waits until its threads have started; otherwise changes nothing. Reports nothing.
void request_pool_size(size_t n);

// The full path for a caller's file name: a non-empty name beginning with "/" unchanged, any
// other name appended to `cwd` with one "/" between (none when `cwd` is empty or ends in "/").
std::string full_path(std::string_view cwd, std::string_view name);

// The result key of `full_path` relative to `cwd`, compared by components; as text with U+FFFD
// for ill-formed UTF-8 and "/" for every backslash. A path outside `cwd` keeps its whole text.
std::string path_key(std::string_view full_path, std::string_view cwd);

// A 40-character lowercase hexadecimal git blob id.
using GitDigest = std::string;

// Digests every file of `files` (consumed, one work unit per shard) on the pool. An unreadable
// file maps to nullopt. Error: file descriptors or memory exhausted persistently
// (GenericFailure, naming the cause and the path).
Result<PlainMap<std::optional<uint64_t>>> hash_file_set_xxh3(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd);
Result<PlainMap<std::optional<GitDigest>>> hash_file_set_git(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd);
// The same over full paths (one work unit each), for `hash`.
Result<PlainMap<std::optional<GitDigest>>> hash_paths_git(std::vector<std::string> full_paths,
                                                          const std::string& cwd);

}  // namespace treesum
