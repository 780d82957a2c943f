#include "lib/encode.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

// Node-API 10, which the add-on does not require: left unresolved (null) by a host without it.
extern "C" __attribute__((weak)) napi_status node_api_create_property_key_latin1(
    napi_env env, const char* str, size_t length, napi_value* result);

namespace treesum {

namespace {

// A string from UTF-8 text that the caller has found to be ASCII, or not. ASCII reads the same
// as Latin-1, which the host copies as it stands; UTF-8 it decodes first.
AddonResult<napi_value> make_string(napi_env env, std::string_view text, bool ascii) {
  napi_value value = nullptr;
  NAPI_TRY(ascii ? napi_create_string_latin1(env, text.data(), text.size(), &value)
                 : napi_create_string_utf8(env, text.data(), text.size(), &value),
           "Failed to convert a text into a JavaScript string");
  return value;
}

}  // namespace

AddonResult<napi_value> encode_text(napi_env env, std::string_view text) {
  return make_string(env, text, is_ascii(text));
}

AddonResult<napi_value> encode_null(napi_env env) {
  napi_value value = nullptr;
  NAPI_TRY(napi_get_null(env, &value), "Failed to convert an absent value into a JavaScript value");
  return value;
}

AddonResult<napi_value> encode_undefined(napi_env env) {
  napi_value value = nullptr;
  NAPI_TRY(napi_get_undefined(env, &value), "");
  return value;
}

AddonResult<napi_value> encode_u64(napi_env env, uint64_t number) {
  napi_value value = nullptr;
  NAPI_TRY(napi_create_bigint_uint64(env, number, &value), "");
  return value;
}

AddonResult<napi_value> encode_i64(napi_env env, int64_t number) {
  napi_value value = nullptr;
  NAPI_TRY(napi_create_int64(env, number, &value),
           "Failed to convert a signed 64-bit integer into a JavaScript value");
  return value;
}

AddonResult<napi_value> encode_bigint_words(napi_env env, bool negative,
                                            const std::vector<uint64_t>& words) {
  napi_value value = nullptr;
  NAPI_TRY(napi_create_bigint_words(env, negative ? 1 : 0, words.size(), words.data(), &value), "");
  return value;
}

AddonResult<napi_value> encode_optional_u64(napi_env env, std::optional<uint64_t> digest) {
  return digest ? encode_u64(env, *digest) : encode_null(env);
}

AddonResult<napi_value> encode_optional_text(napi_env env, std::optional<GitDigest> digest) {
  if (!digest) return encode_null(env);
  // Where the host offers it, a digest is made as a property key would be: such strings are
  // internalized and allocated in the old generation, so the young-generation collections that
  // run while a large result is built do not copy every digest made so far once or twice more.
  // Digests are hexadecimal, so Latin-1 is their encoding; an older host makes plain strings.
  if (&node_api_create_property_key_latin1 == nullptr) return encode_text(env, *digest);
  napi_value value = nullptr;
  NAPI_TRY(node_api_create_property_key_latin1(env, digest->data(), digest->size(), &value),
           "Failed to convert a text into a JavaScript string");
  return value;
}

AddonResult<napi_value> encode_file_stat(napi_env env, FileStat stat) {
  TRY_ASSIGN(napi_value record, create_object(env));
  bool negative = stat.mtime < 0;
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(stat.mtime)
                                         : static_cast<unsigned __int128>(stat.mtime);
  std::vector<uint64_t> words = {static_cast<uint64_t>(magnitude),
                                 static_cast<uint64_t>(magnitude >> 64)};
  TRY_ASSIGN(napi_value mtime, encode_bigint_words(env, negative, words));
  TRY_ASSIGN(napi_value size, encode_i64(env, stat.size));
  // Defined like map entries, so that a setter on Object.prototype cannot swallow a field.
  static const std::string kFields[] = {"mtime", "size"};
  napi_value values[] = {mtime, size};
  TRY(define_batch(env, record, kFields, values, 2));
  return record;
}

namespace {

AddonResult<Unit> set_element(napi_env env, napi_value array, size_t index, napi_value value) {
  NAPI_TRY(napi_set_element(env, array, static_cast<uint32_t>(index), value),
           "Failed to set element with index `" + std::to_string(index) + "`");
  return Unit{};
}

}  // namespace

AddonResult<napi_value> encode_file_set(napi_env env, FileSet& files) {
  TRY_ASSIGN(napi_value array, create_array(env, files.size()));
  size_t index = 0;
  std::string walker_path;
  for (size_t i = 0; i < files.parts(); ++i) {
    const PathList part = files.take_part(i);
    for (auto path = part.begin(); path != part.end();) {
      HandleScope scope(env);
      for (size_t n = 0; n < kEncodeBatch && path != part.end(); ++n, ++path) {
        walker_path.clear();
        files.root().join((*path).view(), walker_path);
        std::string_view bytes = walker_path;
        napi_value string;
        // One scan for the common case: an ASCII path is its own text.
        if (is_ascii(bytes)) {
          TRY_ASSIGN(string, make_string(env, bytes, true));
        } else if (is_valid_utf8(bytes)) {
          TRY_ASSIGN(string, make_string(env, bytes, false));
        } else {
          TRY_ASSIGN(string, encode_text(env, to_text_lossy(walker_path)));
        }
        TRY(set_element(env, array, index++, string));
      }
    }
  }
  return array;
}

namespace {

// Builds the object of a digest map from its packed form: `count` entries, `keys` joined by NUL
// characters, `values` a string of 40 characters per entry (git ids) or a BigUint64Array,
// `nulls` a Uint8Array (1: null) or null. A key given twice keeps its first place and its last
// value. Assignment to an object
// without a prototype makes every key, "__proto__" too, an own data property, and no setter of
// Object.prototype sees it. The built-ins are taken when the add-on first builds a map.
constexpr char kDecoderSource[] = R"((() => {
  'use strict';
  const { create, setPrototypeOf, prototype } = Object;
  const bound = (method) => Function.prototype.call.bind(method);
  const split = bound(String.prototype.split);
  const slice = bound(String.prototype.slice);
  return function decodeDigestMap(count, keys, values, nulls) {
    const result = create(null);
    if (count > 0) {
      const names = split(keys, '\0');
      if (typeof values === 'string') {
        for (let i = 0; i < count; i++) {
          result[names[i]] = nulls !== null && nulls[i] === 1 ? null : slice(values, 40 * i, 40 * i + 40);
        }
      } else {
        for (let i = 0; i < count; i++) {
          result[names[i]] = nulls !== null && nulls[i] === 1 ? null : values[i];
        }
      }
    }
    setPrototypeOf(result, prototype);
    return result;
  };
})())";

AddonResult<napi_value> digest_map_decoder(napi_env env) {
  void* data = nullptr;
  NAPI_TRY(napi_get_instance_data(env, &data), "");
  napi_value decoder = nullptr;
  if (data != nullptr) {
    NAPI_TRY(napi_get_reference_value(env, static_cast<napi_ref>(data), &decoder), "");
    return decoder;
  }
  napi_value source = nullptr;
  NAPI_TRY(napi_create_string_utf8(env, kDecoderSource, NAPI_AUTO_LENGTH, &source), "");
  NAPI_TRY(napi_run_script(env, source, &decoder), "");
  napi_ref reference = nullptr;
  NAPI_TRY(napi_create_reference(env, decoder, 1, &reference), "");
  NAPI_TRY(napi_set_instance_data(
               env, reference,
               [](napi_env finalizing, void* held, void*) {
                 napi_delete_reference(finalizing, static_cast<napi_ref>(held));
               },
               nullptr),
           "");
  return decoder;
}

// A typed array of `count` elements of `size` bytes each, and where its bytes are.
AddonResult<napi_value> typed_array(napi_env env, napi_typedarray_type type, size_t count,
                                    size_t size, void** bytes) {
  napi_value buffer = nullptr, array = nullptr;
  NAPI_TRY(napi_create_arraybuffer(env, count * size, bytes, &buffer), "");
  NAPI_TRY(napi_create_typedarray(env, type, count, buffer, 0, &array), "");
  return array;
}

// The object of `packed`, its digests made by `values()`.
template <class V, class Values>
AddonResult<napi_value> decode_packed(napi_env env, PackedDigests<V>& packed, Values&& values) {
  if (packed.bad_key) {
    if (auto error = check_property_name(*packed.bad_key)) return std::move(*error);
  }
  napi_value argv[4];
  NAPI_TRY(napi_create_uint32(env, static_cast<uint32_t>(packed.count), &argv[0]), "");
  TRY_ASSIGN(argv[1], encode_text(env, packed.keys));
  std::string().swap(packed.keys);
  TRY_ASSIGN(argv[2], values());
  if (std::find(packed.absent.begin(), packed.absent.end(), 1) == packed.absent.end()) {
    TRY_ASSIGN(argv[3], encode_null(env));
  } else {
    void* marks = nullptr;
    TRY_ASSIGN(argv[3], typed_array(env, napi_uint8_array, packed.count, 1, &marks));
    if (packed.count > 0) std::memcpy(marks, packed.absent.data(), packed.count);
  }
  TRY_ASSIGN(napi_value decoder, digest_map_decoder(env));
  napi_value global = nullptr, result = nullptr;
  NAPI_TRY(napi_get_global(env, &global), "");
  NAPI_TRY(napi_call_function(env, global, decoder, 4, argv, &result), "");
  return result;
}

}  // namespace

AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<uint64_t> packed) {
  return decode_packed(env, packed, [&]() -> AddonResult<napi_value> {
    void* bytes = nullptr;
    TRY_ASSIGN(napi_value array,
               typed_array(env, napi_biguint64_array, packed.count, sizeof(uint64_t), &bytes));
    if (packed.count > 0) std::memcpy(bytes, packed.values.data(), packed.count * sizeof(uint64_t));
    return array;
  });
}

AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<GitDigest> packed) {
  return decode_packed(env, packed, [&]() -> AddonResult<napi_value> {
    return make_string(env, packed.values, true);
  });
}

AddonResult<Unit> set_text_elements(napi_env env, napi_value array, std::string* texts,
                                    size_t count, size_t first_index) {
  for (size_t i = 0; i < count; ++i) {
    TRY_ASSIGN(napi_value string, encode_text(env, texts[i]));
    std::string().swap(texts[i]);
    TRY(set_element(env, array, first_index + i, string));
  }
  return Unit{};
}

AddonResult<napi_value> create_array(napi_env env, size_t length) {
  napi_value array = nullptr;
  NAPI_TRY(napi_create_array_with_length(env, length, &array), "Failed to create napi Array");
  return array;
}

AddonResult<napi_value> create_object(napi_env env) {
  napi_value object = nullptr;
  NAPI_TRY(napi_create_object(env, &object), "");
  return object;
}

std::optional<AddonError> check_property_name(const std::string& key) {
  size_t nul = key.find('\0');
  if (nul == std::string::npos) return std::nullopt;
  return AddonError(ErrorStatus::GenericFailure,
                    "nul byte found in provided data at position: " + std::to_string(nul));
}

AddonResult<Unit> define_batch(napi_env env, napi_value object, const std::string* names,
                               const napi_value* values, size_t count) {
  napi_property_descriptor descriptors[kEncodeBatch] = {};
  for (size_t i = 0; i < count; ++i) {
    descriptors[i] = napi_property_descriptor{
        names[i].c_str(),
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        values[i],
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
        nullptr};
  }
  napi_status status = napi_define_properties(env, object, count, descriptors);
  if (status == napi_ok) return Unit{};
  // Name the property that failed: define the batch again one by one.
  for (size_t i = 0; i < count; ++i) {
    NAPI_TRY(napi_define_properties(env, object, 1, &descriptors[i]),
             "Failed to set property with field `" + names[i] + "`");
  }
  return call_error(status, "Failed to set property with field `" + names[0] + "`");
}

}  // namespace treesum
