// Digests of many files on the process-wide worker pool, collected by path key (the parallel
// phase of parallel_phase.h with the file digests of digest.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/concurrent_map.h"
#include "common/file_set.h"
#include "common/result.h"
#include "hasher/digest.h"
#include "hasher/parallel_phase.h"

namespace treesum {

class DigestCache;

// Digests every file of `files` (consumed, one work unit per shard) on the pool under `rule`,
// through `cache` when given (cached_file_digest). An unreadable file maps to nullopt. Error: file
// descriptors or memory exhausted persistently (Failure, naming the cause and the path).
Result<PlainMap<std::optional<uint64_t>>> hash_file_set_xxh3(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd,
                                                             DigestRule rule = kLibraryRule,
                                                             DigestCache* cache = nullptr);
Result<PlainMap<std::optional<GitDigest>>> hash_file_set_git(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd,
                                                             DigestRule rule = kLibraryRule,
                                                             DigestCache* cache = nullptr);
// The same over full paths (one work unit each), for `hash`.
Result<PlainMap<std::optional<GitDigest>>> hash_paths_git(std::vector<std::string> full_paths,
                                                          const std::string& cwd,
                                                          DigestRule rule = kLibraryRule,
                                                          DigestCache* cache = nullptr);

// The same, handing the entries to `deliver` as they come instead of returning them (see
// stream_parallel_phase); errors as above, and Cancelled when `stop` was requested.
Result<Unit> stream_file_set_xxh3(std::unique_ptr<FileSet> files, const std::string& cwd,
                                  const DeliverBatch<std::optional<uint64_t>>& deliver,
                                  const StopRequest& stop, DigestRule rule = kLibraryRule,
                                  DigestCache* cache = nullptr);
Result<Unit> stream_file_set_git(std::unique_ptr<FileSet> files, const std::string& cwd,
                                 const DeliverBatch<std::optional<GitDigest>>& deliver,
                                 const StopRequest& stop, DigestRule rule = kLibraryRule,
                                 DigestCache* cache = nullptr);
Result<Unit> stream_paths_git(std::vector<std::string> full_paths, const std::string& cwd,
                              const DeliverBatch<std::optional<GitDigest>>& deliver,
                              const StopRequest& stop, DigestRule rule = kLibraryRule,
                              DigestCache* cache = nullptr);

}  // namespace treesum
