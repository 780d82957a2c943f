/*
 * Runs one parallel phase over a source of files, either a walk or a list of full paths, with a
 * work step that digests each file through the cache. The three groups of entry points differ in
 * where the results go: a map keyed by path, a `DigestPacker` whose lanes are joined at the end,
 * or a `ResultStream` that hands them on while the phase runs. The template helpers `pack` and
 * `stream` hold the shared steps, and the exported functions choose the digest type and the
 * source.
 */
#include "phase/digests.h"

#include "cache/digest_cache.h"
#include "glob/walk.h"

namespace treesum {
namespace {

// The work step of a digest kind: the digest, or an absent value for a file that cannot be
// read.
template <class Value>
auto digest_of(DigestRule rule, DigestCache* cache) {
  // The closure copies the rule but keeps only the cache's pointer, so a cache that is given must
  // outlive the phase.
  return [rule, cache](const PhaseFile& file) -> Result<std::optional<std::optional<Value>>> {
    FileResult<Value> outcome = cached_file_digest<Value>(cache, file.where, file.path, rule);
    if (!outcome.ok()) return std::move(outcome).error();
    // The two optionals say different things: the outer one is engaged for every outcome that is
    // not an error, and the inner one is empty for an unreadable file, which therefore still
    // yields an entry.
    return std::optional<std::optional<Value>>(std::move(outcome).value());
  };
}

// The control keeps a pointer to `stop`, not a copy, so the request must live until the phase has
// returned.
PhaseControl background(const StopRequest& stop) {
  PhaseControl control;
  control.stop = &stop;
  control.priority = Priority::Background;
  return control;
}

// Entries leave through `deliver` during the phase, so an error status can follow batches that
// were already delivered.
template <class Value>
Status stream(const auto& source, const DeliverBatch<std::optional<Value>>& deliver,
              const StopRequest& stop, DigestRule rule, DigestCache* cache) {
  ResultStream<std::optional<Value>> consumer(deliver);
  return run_phase<std::optional<Value>>(source, digest_of<Value>(rule, cache), consumer,
                                         background(stop));
}

}  // namespace

// Adds up the sizes first, so that joining the lanes needs no regrowth, then appends lane after
// lane. Values and absent flags stay aligned with the keys because all three are appended in the
// same lane order. The lanes are emptied on the way, so a second call finds no entries.
template <class Value>
PackedDigests<Value> DigestPacker<Value>::take() {
  PackedDigests<Value> all;
  size_t keys = 0, count = 0;
  for (const Lane& lane : lanes_) {
    // The extra byte is for the separator between lanes: "a\0b" and "c" reserve 4 + 2 = 6 bytes,
    // and the joined "a\0b\0c" uses 5.
    keys += lane.packed.keys.size() + 1;
    count += lane.packed.count;
  }
  all.keys.reserve(keys);
  // `put` adds 40 characters for every Git entry, blanks included, so three files need 120 and
  // entry i starts at 40 * i.
  all.values.reserve(std::is_same_v<Value, uint64_t> ? count : 40 * count);
  all.absent.reserve(count);
  for (Lane& lane : lanes_) {
    PackedDigests<Value>& packed = lane.packed;
    // An empty lane must not add a separator, which would read as one more, empty key.
    if (packed.count == 0) continue;
    // The count decides, not the length of `keys`, because a single empty key is an entry without
    // bytes.
    if (all.count > 0) all.keys.push_back('\0');
    all.keys.append(packed.keys);
    all.values.insert(all.values.end(), packed.values.begin(), packed.values.end());
    all.absent.insert(all.absent.end(), packed.absent.begin(), packed.absent.end());
    all.count += packed.count;
    // The first in lane order wins, which need not be the one met first in time.
    if (!all.bad_key) all.bad_key = std::move(packed.bad_key);
    // Frees this lane's buffers before the next lane is copied, which keeps the peak memory down.
    packed = PackedDigests<Value>();
  }
  return all;
}

// `take` is defined in this source file and not in the header, so each digest type that other
// sources use must be instantiated here.
template class DigestPacker<uint64_t>;
template class DigestPacker<GitDigest>;

namespace {

template <class Value, class Source>
Result<PackedDigests<Value>> pack(const Source& source, DigestRule rule, DigestCache* cache,
                                  const PhaseControl& control) {
  DigestPacker<Value> packer;
  // An error returns from here and drops what the lanes hold; `take` may run only after the phase
  // has ended, since it reads every lane without a lock.
  TRY(run_phase<std::optional<Value>>(source, digest_of<Value>(rule, cache), packer, control));
  return packer.take();
}

}  // namespace

Result<PackedDigests<uint64_t>> pack_glob_xxh3(std::vector<std::string> globs,
                                               const HashGlobOptions& options, DigestRule rule,
                                               DigestCache* cache, const PhaseControl& control) {
  return pack<uint64_t>(walk_source(std::move(globs), options), rule, cache, control);
}

Result<PackedDigests<GitDigest>> pack_glob_git(std::vector<std::string> globs,
                                               const HashGlobOptions& options, DigestRule rule,
                                               DigestCache* cache, const PhaseControl& control) {
  return pack<GitDigest>(walk_source(std::move(globs), options), rule, cache, control);
}

Result<PackedDigests<GitDigest>> pack_paths_git(const std::vector<std::string>& full_paths,
                                                const std::string& cwd, DigestRule rule,
                                                DigestCache* cache, const PhaseControl& control) {
  return pack<GitDigest>(ListSource{full_paths, cwd}, rule, cache, control);
}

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
