// Results built a batch of entries at a time: the pieces of the map and list encoders (encode.h)
// for callers that build a result in slices, as the promise API does between turns of the event
// loop. Everything here runs on the JavaScript thread of `env` and fails with an AddonError
// carrying the failed call's status.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "lib/error.h"

namespace treesum {

// Entries are defined in batches inside their own handle scope, so that a result of a million
// entries holds a bounded number of handles at a time.
inline constexpr size_t kEncodeBatch = 256;

AddonResult<napi_value> create_object(napi_env env);
// An Array of `length` holes: "Failed to create napi Array" on failure.
AddonResult<napi_value> create_array(napi_env env, size_t length);
// NUL-check of a key: GenericFailure "nul byte found in provided data at position: N".
std::optional<AddonError> check_property_name(const std::string& key);
// Sets `count` strings made from `texts` as the elements `first_index`, ... of `array`; each
// text is freed once its string exists.
AddonResult<Unit> set_text_elements(napi_env env, napi_value array, std::string* texts,
                                    size_t count, size_t first_index);
// Defines `count` data properties named by `names` with `values` on `object`.
AddonResult<Unit> define_batch(napi_env env, napi_value object, const std::string* names,
                               const napi_value* values, size_t count);
// Defines the `count` (at most kEncodeBatch) entries that `next()` returns one by one, each a
// std::pair of key and value to consume, as properties of `object`: the NUL check of each key,
// then `encode_value(env, V&&)`, then one define_batch. The caller holds the handle scope.
template <class Next, class EncodeValue>
AddonResult<Unit> define_entries(napi_env env, napi_value object, size_t count, Next&& next,
                                 EncodeValue&& encode_value);

class HandleScope {
 public:
  explicit HandleScope(napi_env env) : env_(env) { napi_open_handle_scope(env_, &scope_); }
  ~HandleScope() {
    if (scope_) napi_close_handle_scope(env_, scope_);
  }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

template <class Next, class EncodeValue>
AddonResult<Unit> define_entries(napi_env env, napi_value object, size_t count, Next&& next,
                                 EncodeValue&& encode_value) {
  std::string names[kEncodeBatch];
  napi_value values[kEncodeBatch];
  for (size_t i = 0; i < count; ++i) {
    auto [name, value] = next();
    if (auto error = check_property_name(name)) return std::move(*error);
    TRY_ASSIGN(values[i], encode_value(env, std::move(value)));
    names[i] = std::move(name);
  }
  return define_batch(env, object, names, values, count);
}

}  // namespace treesum
