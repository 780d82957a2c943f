// The digests of many files: the parallel phase (phase.h) with the file digests of digest.h,
// through the digest cache when a call has one, over a walk (the glob hashing exports) or over a
// list of full paths (`hash`), collected by key or streamed.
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

class DigestCache;

template <class Value>
using DigestMap = PlainMap<std::optional<Value>>;

// Walks as find_matching_files does (walk.h) and digests every selected file under `rule`, as
// soon as its directory is listed, through `cache` when given (cached_file_digest). An
// unreadable file maps to nullopt. Errors: the walk's (NoPatternSet included), and file
// descriptors or memory exhausted persistently (Failure, naming the cause and the path).
Result<DigestMap<uint64_t>> hash_glob_xxh3(std::vector<std::string> globs,
                                           const HashGlobOptions& options,
                                           DigestRule rule = kLibraryRule,
                                           DigestCache* cache = nullptr);
Result<DigestMap<GitDigest>> hash_glob_git(std::vector<std::string> globs,
                                           const HashGlobOptions& options,
                                           DigestRule rule = kLibraryRule,
                                           DigestCache* cache = nullptr);
// The same over full paths, keyed by their paths relative to `cwd`, for `hash`.
Result<DigestMap<GitDigest>> hash_paths_git(const std::vector<std::string>& full_paths,
                                            const std::string& cwd, DigestRule rule = kLibraryRule,
                                            DigestCache* cache = nullptr);
Result<DigestMap<uint64_t>> hash_paths_xxh3(const std::vector<std::string>& full_paths,
                                            const std::string& cwd, DigestRule rule = kLibraryRule,
                                            DigestCache* cache = nullptr);

// The same on the background pool, handing the entries to `deliver` as they come; Cancelled
// when `stop` was requested.
Status stream_glob_xxh3(std::vector<std::string> globs, const HashGlobOptions& options,
                        const DeliverBatch<std::optional<uint64_t>>& deliver,
                        const StopRequest& stop, DigestRule rule = kLibraryRule,
                        DigestCache* cache = nullptr);
Status stream_glob_git(std::vector<std::string> globs, const HashGlobOptions& options,
                       const DeliverBatch<std::optional<GitDigest>>& deliver,
                       const StopRequest& stop, DigestRule rule = kLibraryRule,
                       DigestCache* cache = nullptr);
Status stream_paths_git(const std::vector<std::string>& full_paths, const std::string& cwd,
                        const DeliverBatch<std::optional<GitDigest>>& deliver,
                        const StopRequest& stop, DigestRule rule = kLibraryRule,
                        DigestCache* cache = nullptr);

}  // namespace treesum
