// Decoding the two arguments of every export and resolving the options against their defaults.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/options.h"
#include "lib/error.h"

namespace treesum {

// The options object as given: every field absent when its property is `undefined`.
struct PartialHashGlobOptions {
  std::optional<std::string> cwd;
  std::optional<bool> gitignore;
  std::optional<uint8_t> concurrency;
  std::optional<bool> follow_links;  // `followLinks`
  std::optional<std::string> cache;
};

// The first N arguments of a callback; missing ones read as `undefined`.
template <size_t N>
AddonResult<std::array<napi_value, N>> callback_arguments(napi_env env, napi_callback_info info) {
  size_t argc = N;
  std::array<napi_value, N> argv{};
  NAPI_TRY(napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr),
           "Failed to initialize napi function call.");
  return argv;
}

// A JavaScript array of strings, in index order. Elements are read with ordinary property reads
// (holes read as `undefined`, getters run); the first bad element ends decoding.
AddonResult<std::vector<std::string>> decode_text_list(napi_env env, napi_value value);

// A string primitive as its UTF-8 bytes. Anything else fails with the host's status and a
// message describing the value ("Failed to convert JavaScript value `Number 42 ` ...").
AddonResult<std::string> decode_text(napi_env env, napi_value value);

// `undefined` and `null` give nullopt (all defaults); anything else is read for `cwd`,
// `gitignore`, `concurrency` and `followLinks` in that order, through the prototype chain.
AddonResult<std::optional<PartialHashGlobOptions>> decode_options(napi_env env, napi_value value);

// Applies the defaults; reads the process's working directory on every call. Cannot fail.
HashGlobOptions resolve_options(std::optional<PartialHashGlobOptions> options);

// The type name of a value kind as messages use it ("Undefined", "Number", ... "Unknown").
const char* type_name(napi_valuetype kind);

}  // namespace treesum
