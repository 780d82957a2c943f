// The digests of many files: the parallel phase (phase.h) with the file digests of digest.h, over
// a walk (the glob hashing exports) or over a list of full paths (`hash`), collected by key or
// streamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/concurrent_map.h"
#include "common/options.h"
#include "common/result.h"
#include "common/stop.h"
#include "hasher/digest.h"
#include "phase/phase.h"

namespace treesum {

// The work steps: a file's digest, or an absent value when it cannot be read. Error: file
// descriptors or memory exhausted persistently (GenericFailure, naming the cause and the path).
Result<std::optional<std::optional<uint64_t>>> xxh3_of(const PhaseFile& file);
Result<std::optional<std::optional<GitDigest>>> git_id_of(const PhaseFile& file);

template <class Value>
using DigestMap = PlainMap<std::optional<Value>>;

// Walks as find_matching_files does (walk.h) and digests every selected file as soon as its
// directory is listed; nullopt when there is no pattern set. Errors: the walk's and the work's.
Result<std::optional<DigestMap<uint64_t>>> hash_glob_xxh3(std::vector<std::string> globs,
                                                          const HashGlobOptions& options);
Result<std::optional<DigestMap<GitDigest>>> hash_glob_git(std::vector<std::string> globs,
                                                          const HashGlobOptions& options);
// Digests every one of `full_paths`, keyed by its path relative to `cwd`.
Result<DigestMap<GitDigest>> hash_paths_git(const std::vector<std::string>& full_paths,
                                            const std::string& cwd);
Result<DigestMap<uint64_t>> hash_paths_xxh3(const std::vector<std::string>& full_paths,
                                            const std::string& cwd);

// The same on the background pool, handing the entries to `deliver` as they come; false when
// there is no pattern set; Cancelled when `stop` was requested.
Result<bool> stream_glob_xxh3(std::vector<std::string> globs, const HashGlobOptions& options,
                              const DeliverBatch<std::optional<uint64_t>>& deliver,
                              const StopRequest& stop);
Result<bool> stream_glob_git(std::vector<std::string> globs, const HashGlobOptions& options,
                             const DeliverBatch<std::optional<GitDigest>>& deliver,
                             const StopRequest& stop);
Result<Unit> stream_paths_git(const std::vector<std::string>& full_paths, const std::string& cwd,
                              const DeliverBatch<std::optional<GitDigest>>& deliver,
                              const StopRequest& stop);

}  // namespace treesum
