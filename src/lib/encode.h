// Encoding results as JavaScript values. Encoders run on the calling JavaScript thread, consume
// what they encode, and fail with an AddonError carrying the failed call's status.
#pragma once

#include <node_api.h>

#include <algorithm>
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

// The object of packed digests (digests.h): what encode_map makes of the same entries (own data
// properties in their order, "__proto__" an ordinary key, a key met twice once, the same
// failure for a key holding a NUL byte), built at a fraction of the cost. The keys go over in
// one string and the digests in one string (git ids) or one BigUint64Array (XXH3), with the
// absent ones marked in a Uint8Array, and a few lines of JavaScript, compiled once per
// environment (its instance data holds them), assign them to an object without a prototype
// that then takes Object.prototype. A property defined through Node-API costs a name
// conversion and a call into the engine each; with the map's nodes made and freed besides,
// that took some 2.5 us per entry.
AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<uint64_t> packed);
AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<GitDigest> packed);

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
