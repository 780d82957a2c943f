/*
 * Turns a set or list of paths into digests by choosing the value type, the digest and the work
 * units, then handing them to one of two phases. The collecting calls block and return one map;
 * the streaming calls give batches to a callback and return only success or an error. Both run the
 * same per-file step, which goes through the optional cache, so they treat unreadable files and
 * failures alike.
 */
#include "hasher/parallel.h"

#include "cache/digest_cache.h"
#include "hasher/parallel_phase.h"

namespace treesum {
namespace {

// The work item of a digest kind: the digest, or an absent value for a file that cannot be
// read.
template <class Value, class Digest>
auto digest_item(Digest, DigestRule rule, DigestCache* cache) {
  // Pool threads call this lambda concurrently. It holds `cache` as a plain pointer, so a cache
  // that is passed must outlive the phase.
  return [rule, cache](const AnchoredPath& path) -> Result<std::optional<std::optional<Value>>> {
    FileResult<Value> outcome = cached_file_digest<Value>(cache, path, rule);
    // An error here ends the whole phase: items not yet started are skipped.
    if (!outcome.ok()) return std::move(outcome).error();
    // The outer optional is always engaged, even around an inner nullopt. An outer nullopt would
    // make the phase leave the path out, so an unreadable file would vanish from the results.
    return std::optional<std::optional<Value>>(std::move(outcome).value());
  };
}

template <class Value, class Digest>
Result<PlainMap<std::optional<Value>>> hash_units(auto units, const std::string& cwd, Digest digest,
                                                  DigestRule rule, DigestCache* cache) {
  return run_parallel_phase<std::optional<Value>>(std::move(units), cwd,
                                                  digest_item<Value>(digest, rule, cache));
}

template <class Value, class Digest>
Result<Unit> stream_units(auto units, const std::string& cwd, Digest digest,
                          const DeliverBatch<std::optional<Value>>& deliver,
                          const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  // `deliver` runs on the background pool's threads, several at once, so it must synchronise its
  // own state.
  return stream_parallel_phase<std::optional<Value>>(
      std::move(units), cwd, digest_item<Value>(digest, rule, cache), deliver, stop);
}

// A null set gives no units. Otherwise shard i becomes unit i, and a unit is never divided: 3
// shards occupy at most 3 threads, however many paths they hold.
std::vector<PathShard> take_shards(std::unique_ptr<FileSet> files) {
  std::vector<PathShard> shards;
  if (files == nullptr) return shards;
  shards.reserve(files->shards());
  for (size_t i = 0; i < files->shards(); ++i) shards.push_back(files->take_shard(i));
  return shards;
}

}  // namespace

Result<PlainMap<std::optional<uint64_t>>> hash_file_set_xxh3(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd,
                                                             DigestRule rule, DigestCache* cache) {
  return hash_units<uint64_t>(take_shards(std::move(files)), cwd, file_xxh3_digest, rule, cache);
}

Result<PlainMap<std::optional<GitDigest>>> hash_file_set_git(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd,
                                                             DigestRule rule, DigestCache* cache) {
  return hash_units<GitDigest>(take_shards(std::move(files)), cwd, file_git_digest, rule, cache);
}

Result<PlainMap<std::optional<GitDigest>>> hash_paths_git(std::vector<std::string> full_paths,
                                                          const std::string& cwd, DigestRule rule,
                                                          DigestCache* cache) {
  // With one path per unit, the pool can split the list down to single files.
  return hash_units<GitDigest>(std::move(full_paths), cwd, file_git_digest, rule, cache);
}

Result<Unit> stream_file_set_xxh3(std::unique_ptr<FileSet> files, const std::string& cwd,
                                  const DeliverBatch<std::optional<uint64_t>>& deliver,
                                  const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  // A piece that yields 2500 entries reaches `deliver` as batches of 1024, 1024 and 452. Batches
  // delivered before an error or a stop are not taken back.
  return stream_units<uint64_t>(take_shards(std::move(files)), cwd, file_xxh3_digest, deliver, stop,
                                rule, cache);
}

Result<Unit> stream_file_set_git(std::unique_ptr<FileSet> files, const std::string& cwd,
                                 const DeliverBatch<std::optional<GitDigest>>& deliver,
                                 const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  return stream_units<GitDigest>(take_shards(std::move(files)), cwd, file_git_digest, deliver, stop,
                                 rule, cache);
}

Result<Unit> stream_paths_git(std::vector<std::string> full_paths, const std::string& cwd,
                              const DeliverBatch<std::optional<GitDigest>>& deliver,
                              const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  return stream_units<GitDigest>(std::move(full_paths), cwd, file_git_digest, deliver, stop, rule,
                                 cache);
}

}  // namespace treesum
