#include "phase/digests.h"

#include "cache/digest_cache.h"
#include "glob/walk.h"

namespace treesum {
namespace {

// The work step of a digest kind: the digest, or an absent value for a file that cannot be
// read.
template <class Value>
auto digest_of(DigestRule rule, DigestCache* cache) {
  return [rule, cache](const PhaseFile& file) -> Result<std::optional<std::optional<Value>>> {
    FileResult<Value> outcome = cached_file_digest<Value>(cache, file.where, file.path, rule);
    if (!outcome.ok()) return std::move(outcome).error();
    return std::optional<std::optional<Value>>(std::move(outcome).value());
  };
}

PhaseControl background(const StopRequest& stop) {
  PhaseControl control;
  control.stop = &stop;
  control.priority = Priority::Background;
  return control;
}

template <class Value>
Status stream(const auto& source, const DeliverBatch<std::optional<Value>>& deliver,
              const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  ResultStream<std::optional<Value>> consumer(deliver);
  return run_phase<std::optional<Value>>(source, digest_of<Value>(rule, cache), consumer,
                                         background(stop));
}

}  // namespace

Result<DigestMap<uint64_t>> hash_glob_xxh3(std::vector<std::string> globs,
                                           const HashGlobOptions& options, DigestRule rule,
                                           DigestCache* cache) {
  return collect_phase<std::optional<uint64_t>>(walk_source(std::move(globs), options),
                                                digest_of<uint64_t>(rule, cache));
}

Result<DigestMap<GitDigest>> hash_glob_git(std::vector<std::string> globs,
                                           const HashGlobOptions& options, DigestRule rule,
                                           DigestCache* cache) {
  return collect_phase<std::optional<GitDigest>>(walk_source(std::move(globs), options),
                                                 digest_of<GitDigest>(rule, cache));
}

Result<DigestMap<GitDigest>> hash_paths_git(const std::vector<std::string>& full_paths,
                                            const std::string& cwd, DigestRule rule,
                                            DigestCache* cache) {
  return collect_phase<std::optional<GitDigest>>(ListSource{full_paths, cwd},
                                                 digest_of<GitDigest>(rule, cache));
}

Result<DigestMap<uint64_t>> hash_paths_xxh3(const std::vector<std::string>& full_paths,
                                            const std::string& cwd, DigestRule rule,
                                            DigestCache* cache) {
  return collect_phase<std::optional<uint64_t>>(ListSource{full_paths, cwd},
                                                digest_of<uint64_t>(rule, cache));
}

Status stream_glob_xxh3(std::vector<std::string> globs, const HashGlobOptions& options,
                        const DeliverBatch<std::optional<uint64_t>>& deliver,
                        const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  return stream<uint64_t>(walk_source(std::move(globs), options), deliver, stop, rule, cache);
}

Status stream_glob_git(std::vector<std::string> globs, const HashGlobOptions& options,
                       const DeliverBatch<std::optional<GitDigest>>& deliver,
                       const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  return stream<GitDigest>(walk_source(std::move(globs), options), deliver, stop, rule, cache);
}

Status stream_paths_git(const std::vector<std::string>& full_paths, const std::string& cwd,
                        const DeliverBatch<std::optional<GitDigest>>& deliver,
                        const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  return stream<GitDigest>(ListSource{full_paths, cwd}, deliver, stop, rule, cache);
}

}  // namespace treesum
