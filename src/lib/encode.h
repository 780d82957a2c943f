// Encoding results as JavaScript values. Encoders run on the calling JavaScript thread, consume
// what they encode, and fail with an AddonError carrying the failed call's status.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrent_map.h"
#include "hasher/digest.h"
#include "lib/encode_batch.h"
#include "lib/error.h"
#include "phase/digests.h"
#include "phase/file_set.h"
#include "phase/stat.h"

namespace treesum {

// A string from UTF-8 text.
AddonResult<napi_value> encode_text(napi_env env, std::string_view text);
AddonResult<napi_value> encode_null(napi_env env);
AddonResult<napi_value> encode_undefined(napi_env env);
AddonResult<napi_value> encode_u64(napi_env env, uint64_t value);
// A Number: exact up to 2^53 in magnitude, rounded beyond.
AddonResult<napi_value> encode_i64(napi_env env, int64_t value);
// A BigInt from a sign and its magnitude's 64-bit words, least significant first.
AddonResult<napi_value> encode_bigint_words(napi_env env, bool negative,
                                            const std::vector<uint64_t>& words);

// A BigInt digest, or null for a file that could not be read.
AddonResult<napi_value> encode_optional_u64(napi_env env, std::optional<uint64_t> digest);
// A git blob id string, or null for a file that could not be read.
AddonResult<napi_value> encode_optional_text(napi_env env, std::optional<GitDigest> digest);
// A `stat` record: `mtime` (BigInt) and `size` (Number), own data properties in that order.
AddonResult<napi_value> encode_file_stat(napi_env env, FileStat stat);

// An Array of exactly `files.size()` strings: the set's walker paths (each path joined to the
// set's root) as texts (U+FFFD for ill-formed UTF-8), part by part, which leaves `files` empty.
// A part's blocks are freed at once when its strings exist. Fails like the other encoders, or with
// "Failed to create napi Array" or "Failed to set element with index `<i>`".
AddonResult<napi_value> encode_file_set(napi_env env, FileSet& files);

// The object of packed digests (digests.h), built a slice of entries at a time: what
// encode_map makes of the same entries (own data properties in their order, "__proto__" an
// ordinary key, a key met twice once, in its first place with its last value, the same failure
// for a key holding a NUL byte), at a fraction of the cost. Each slice of entries makes its keys
// as property keys (internalized strings, made where the host offers it straight from the bytes:
// a key string made otherwise is converted again by the engine when it is stored, which cost
// about half of the building), its git ids as below (DigestStrings) or its XXH3 digests as one
// BigUint64Array, and a few lines of JavaScript, compiled once per environment (its instance
// data holds them), assign them to an object without a prototype, which takes Object.prototype
// once every entry is in. A property defined through Node-API costs a name conversion and a call
// into the engine each.
//
// Git ids are made in one of two ways. Sliced (the synchronous exports): slices of one string
// per slice of entries, the cheapest to make. Tenured (the promise form): each a property key
// where the host offers it, which the engine allocates in the old generation. Sliced digests are
// young objects, which every young-generation collection copies while they live, twice before
// it promotes them: built across turns of the event loop, beside the caller's other work, some
// 70,000 of them made the collections that fell in those turns take 10 to 25 ms, and the largest
// stall of a promise call 14 to 33 ms, against 7 to 17 ms with tenured digests in the same runs.
// Tenured digests cost their internalization instead: 0.3 to 0.4 us more per entry, timed
// apart (bench/result_bench.js), and more in a process that makes many results, whose string
// table they fill; a synchronous call took 1.5 to 1.7 times as long with them.
enum class DigestStrings { Sliced, Tenured };

// JavaScript thread of one environment: `build` into an object of create_digest_object until it
// answers true, then `finish`. Each call fails with an AddonError carrying the failed call's
// status; after a failure the builder is done with.
template <class V>
class DigestObjectBuilder {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DigestObjectBuilder(PackedDigests<V> packed,
                               DigestStrings strings = DigestStrings::Sliced)
      : packed_(std::move(packed)), strings_(strings) {}
  DigestObjectBuilder(const DigestObjectBuilder&) = delete;
  DigestObjectBuilder& operator=(const DigestObjectBuilder&) = delete;

  // Assigns entries to `object` a slice at a time until every entry is in (true) or `deadline`
  // has passed after one slice at least (false); the first call fails ("nul byte found ...")
  // when a key holds a NUL byte. Each slice's handles are released.
  AddonResult<bool> build(napi_env env, napi_value object,
                          std::optional<Clock::time_point> deadline = std::nullopt);
  // Gives `object`, once built, Object.prototype. The packed entries are freed.
  AddonResult<napi_value> finish(napi_env env, napi_value object);

  size_t size() const { return packed_.count; }

 private:
  PackedDigests<V> packed_;
  DigestStrings strings_;
  size_t next_ = 0;    // entries assigned
  size_t key_at_ = 0;  // where the next entry's key starts in packed_.keys
};

// The empty object, without a prototype yet, that a DigestObjectBuilder fills.
AddonResult<napi_value> create_digest_object(napi_env env);

extern template class DigestObjectBuilder<uint64_t>;
extern template class DigestObjectBuilder<GitDigest>;

// The whole object at once, through a DigestObjectBuilder.
AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<uint64_t> packed,
                                      DigestStrings strings = DigestStrings::Sliced);
AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<GitDigest> packed,
                                      DigestStrings strings = DigestStrings::Sliced);

// The same entries defined one by one through Node-API (napi_define_properties, in their order),
// as results were built before the packed form: what the packed form is checked and timed
// against.
AddonResult<napi_value> encode_packed_by_definition(napi_env env, PackedDigests<uint64_t> packed);
AddonResult<napi_value> encode_packed_by_definition(napi_env env, PackedDigests<GitDigest> packed);

// A plain object with one own, enumerable, writable, configurable data property per entry, in
// the map's iteration order. Properties are defined, not assigned, so "__proto__" is an ordinary
// key. A key holding a NUL byte fails the whole encoding. `encode_value(env, V&&)` returns an
// AddonResult<napi_value>.
template <class V, class EncodeValue>
AddonResult<napi_value> encode_map(napi_env env, PlainMap<V> map, EncodeValue encode_value);

template <class V, class EncodeValue>
AddonResult<napi_value> encode_map(napi_env env, PlainMap<V> map, EncodeValue encode_value) {
  TRY_ASSIGN(napi_value object, create_object(env));
  auto next = [&map] {
    auto node = map.extract(map.begin());
    return std::pair(std::move(node.key()), std::move(node.mapped()));
  };
  while (!map.empty()) {
    HandleScope scope(env);
    TRY(define_entries(env, object, std::min(map.size(), kEncodeBatch), next, encode_value));
  }
  return object;
}

}  // namespace treesum
