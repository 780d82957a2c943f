// The digests of many files: the parallel phase (phase.h) with the file digests of digest.h,
// through the digest cache when a call has one, over a walk (the glob hashing exports) or over a
// list of full paths (`hash`), collected by key or streamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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

// Digests as the JavaScript object is built from them, without a map in between: the keys
// joined by NUL bytes in `keys`, in the order the files were done, and per entry its digest
// (uint64_t: one element of `values`; GitDigest: 40 characters of `values`, blank for an absent
// one) and whether it is absent. A key met twice is there twice: the object keeps one.
template <class Value>
struct PackedDigests {
  using Values =
      std::conditional_t<std::is_same_v<Value, uint64_t>, std::vector<uint64_t>, std::string>;
  size_t count = 0;
  std::string keys;
  Values values;
  std::vector<uint8_t> absent;
  // The first key that holds a NUL byte (which no property name can), if any.
  std::optional<std::string> bad_key;
};

// The phase's consumer that packs: one PackedDigests per lane, joined by take().
template <class Value>
class DigestPacker {
 public:
  void begin(size_t lanes) { lanes_ = std::vector<Lane>(lanes); }
  void put(size_t lane, const PhaseFile& file, std::optional<Value>&& digest) {
    PackedDigests<Value>& packed = lanes_[lane].packed;
    if (packed.count > 0) packed.keys.push_back('\0');
    size_t start = packed.keys.size();
    append_key_text(packed.keys, file.path);
    std::string_view key = std::string_view(packed.keys).substr(start);
    if (!packed.bad_key && key.find('\0') != std::string_view::npos) packed.bad_key.emplace(key);
    if constexpr (std::is_same_v<Value, uint64_t>) {
      packed.values.push_back(digest.value_or(0));
    } else if (digest && digest->size() == 40) {
      packed.values.append(*digest);
    } else {
      packed.values.append(40, ' ');
    }
    packed.absent.push_back(digest ? 0 : 1);
    ++packed.count;
  }
  void end_lane(size_t) {}

  // Once the phase has returned: every lane's entries, lane after lane.
  PackedDigests<Value> take();

 private:
  struct alignas(64) Lane {
    PackedDigests<Value> packed;
  };
  std::vector<Lane> lanes_;
};

// hash_glob_* and hash_paths_git, packed, under `control` (the promise API's calls run on the
// background pool and can be stopped: Cancelled then).
Result<PackedDigests<uint64_t>> pack_glob_xxh3(std::vector<std::string> globs,
                                               const HashGlobOptions& options, DigestRule rule,
                                               DigestCache* cache,
                                               const PhaseControl& control = {});
Result<PackedDigests<GitDigest>> pack_glob_git(std::vector<std::string> globs,
                                               const HashGlobOptions& options, DigestRule rule,
                                               DigestCache* cache,
                                               const PhaseControl& control = {});
Result<PackedDigests<GitDigest>> pack_paths_git(const std::vector<std::string>& full_paths,
                                                const std::string& cwd, DigestRule rule,
                                                DigestCache* cache,
                                                const PhaseControl& control = {});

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
