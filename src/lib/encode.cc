#include "lib/encode.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"

// Node-API 10, which the add-on does not require: left unresolved (null) by a host without them.
extern "C" __attribute__((weak)) napi_status node_api_create_property_key_latin1(
    napi_env env, const char* str, size_t length, napi_value* result);
extern "C" __attribute__((weak)) napi_status node_api_create_property_key_utf8(napi_env env,
                                                                               const char* str,
                                                                               size_t length,
                                                                               napi_value* result);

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

// The three steps of building a digest object from its slices: `begin()` makes the object
// without a prototype; `assign(result, names, values, nulls)` assigns one slice's entries, the
// keys an Array of strings, `values` a string of 40 characters per entry (git ids), an Array of
// strings (git ids) or a BigUint64Array, `nulls` a Uint8Array (1: null) or null; `end(result)`
// gives the built object Object.prototype. Assignment to an object without a prototype makes every
// key, "__proto__" too, an own data property, and no setter of Object.prototype sees it; a key
// given twice keeps its first place and takes its last value. The built-ins are taken when the
// environment first builds one.
constexpr char kBuilderSource[] = R"((() => {
  'use strict';
  const { create, setPrototypeOf, prototype } = Object;
  const slice = Function.prototype.call.bind(String.prototype.slice);
  const begin = () => create(null);
  const assign = (result, names, values, nulls) => {
    const count = names.length;
    if (typeof values === 'string') {
      for (let i = 0; i < count; i++) {
        result[names[i]] = nulls !== null && nulls[i] === 1 ? null : slice(values, 40 * i, 40 * i + 40);
      }
    } else {
      for (let i = 0; i < count; i++) {
        result[names[i]] = nulls !== null && nulls[i] === 1 ? null : values[i];
      }
    }
  };
  const end = (result) => setPrototypeOf(result, prototype);
  return [begin, assign, end];
})())";

enum class BuilderStep : uint32_t { Begin = 0, Assign = 1, End = 2 };

// Entries a slice holds: large enough that the calls around a slice cost little beside it,
// small enough that a slice takes well under a millisecond. A build with a deadline takes
// smaller slices, so that the slice that passes the deadline holds the event loop less long
// (at 70,000 entries and 15 cores, the median largest stall of the BigInt results fell by about
// a fifth; at 2 cores the change was within the noise).
constexpr size_t kSliceEntries = 1024;
constexpr size_t kDeadlineSliceEntries = 256;

AddonResult<napi_value> builder_steps(napi_env env) {
  void* data = nullptr;
  NAPI_TRY(napi_get_instance_data(env, &data), "");
  napi_value steps = nullptr;
  if (data != nullptr) {
    NAPI_TRY(napi_get_reference_value(env, static_cast<napi_ref>(data), &steps), "");
    return steps;
  }
  napi_value source = nullptr;
  NAPI_TRY(napi_create_string_utf8(env, kBuilderSource, NAPI_AUTO_LENGTH, &source), "");
  NAPI_TRY(napi_run_script(env, source, &steps), "");
  napi_ref reference = nullptr;
  NAPI_TRY(napi_create_reference(env, steps, 1, &reference), "");
  NAPI_TRY(napi_set_instance_data(
               env, reference,
               [](napi_env finalizing, void* held, void*) {
                 napi_delete_reference(finalizing, static_cast<napi_ref>(held));
               },
               nullptr),
           "");
  return steps;
}

AddonResult<napi_value> call_step(napi_env env, BuilderStep step, size_t argc, napi_value* argv) {
  TRY_ASSIGN(napi_value steps, builder_steps(env));
  napi_value function = nullptr, global = nullptr, result = nullptr;
  NAPI_TRY(napi_get_element(env, steps, static_cast<uint32_t>(step), &function), "");
  NAPI_TRY(napi_get_global(env, &global), "");
  NAPI_TRY(napi_call_function(env, global, function, argc, argv, &result), "");
  return result;
}

// A property key from key text (UTF-8): internalized at once where the host offers it (Node-API
// 10), an ordinary string that the engine internalizes when it stores it elsewhere. ASCII reads
// the same as Latin-1, which the host copies as it stands.
AddonResult<napi_value> make_key(napi_env env, std::string_view text) {
  const bool ascii = is_ascii(text);
  napi_value key = nullptr;
  napi_status status;
  if (&node_api_create_property_key_latin1 == nullptr ||
      &node_api_create_property_key_utf8 == nullptr) {
    status = ascii ? napi_create_string_latin1(env, text.data(), text.size(), &key)
                   : napi_create_string_utf8(env, text.data(), text.size(), &key);
  } else {
    status = ascii ? node_api_create_property_key_latin1(env, text.data(), text.size(), &key)
                   : node_api_create_property_key_utf8(env, text.data(), text.size(), &key);
  }
  NAPI_TRY(status, "Failed to convert a text into a JavaScript string");
  return key;
}

// A typed array of `count` elements of `size` bytes each, and where its bytes are.
AddonResult<napi_value> typed_array(napi_env env, napi_typedarray_type type, size_t count,
                                    size_t size, void** bytes) {
  napi_value buffer = nullptr, array = nullptr;
  NAPI_TRY(napi_create_arraybuffer(env, count * size, bytes, &buffer), "");
  NAPI_TRY(napi_create_typedarray(env, type, count, buffer, 0, &array), "");
  return array;
}

// The digests of entries [first, first + count) as the assign step takes them.
AddonResult<napi_value> slice_values(napi_env env, const PackedDigests<uint64_t>& packed,
                                     size_t first, size_t count, DigestStrings) {
  void* bytes = nullptr;
  TRY_ASSIGN(napi_value array,
             typed_array(env, napi_biguint64_array, count, sizeof(uint64_t), &bytes));
  if (count > 0) std::memcpy(bytes, packed.values.data() + first, count * sizeof(uint64_t));
  return array;
}

AddonResult<napi_value> slice_values(napi_env env, const PackedDigests<GitDigest>& packed,
                                     size_t first, size_t count, DigestStrings strings) {
  const std::string_view values = std::string_view(packed.values).substr(40 * first, 40 * count);
  if (strings == DigestStrings::Sliced) return make_string(env, values, true);
  TRY_ASSIGN(napi_value array, create_array(env, count));
  for (size_t i = 0; i < count; ++i) {
    TRY_ASSIGN(napi_value digest, make_key(env, values.substr(40 * i, 40)));
    TRY(set_element(env, array, i, digest));
  }
  return array;
}

template <class V>
AddonResult<napi_value> slice_nulls(napi_env env, const PackedDigests<V>& packed, size_t first,
                                    size_t count) {
  const uint8_t* marks = packed.absent.data() + first;
  if (std::find(marks, marks + count, 1) == marks + count) return encode_null(env);
  void* bytes = nullptr;
  TRY_ASSIGN(napi_value array, typed_array(env, napi_uint8_array, count, 1, &bytes));
  std::memcpy(bytes, marks, count);
  return array;
}

AddonResult<Unit> check_packed_keys(const std::optional<std::string>& bad_key) {
  if (bad_key) {
    if (auto error = check_property_name(*bad_key)) return std::move(*error);
  }
  return Unit{};
}

}  // namespace

AddonResult<napi_value> create_digest_object(napi_env env) {
  return call_step(env, BuilderStep::Begin, 0, nullptr);
}

template <class V>
AddonResult<bool> DigestObjectBuilder<V>::build(napi_env env, napi_value object,
                                                std::optional<Clock::time_point> deadline) {
  if (next_ == 0) TRY(check_packed_keys(packed_.bad_key));
  const std::string_view keys = packed_.keys;
  const size_t slice_entries = deadline ? kDeadlineSliceEntries : kSliceEntries;
  while (next_ < packed_.count) {
    HandleScope scope(env);
    const size_t count = std::min(slice_entries, packed_.count - next_);
    napi_value argv[4] = {object};
    TRY_ASSIGN(argv[1], create_array(env, count));
    for (size_t i = 0; i < count; ++i) {
      size_t end = keys.find('\0', key_at_);
      if (end == std::string_view::npos) end = keys.size();
      TRY_ASSIGN(napi_value key, make_key(env, keys.substr(key_at_, end - key_at_)));
      TRY(set_element(env, argv[1], i, key));
      key_at_ = end + 1;
    }
    TRY_ASSIGN(argv[2], slice_values(env, packed_, next_, count, strings_));
    TRY_ASSIGN(argv[3], slice_nulls(env, packed_, next_, count));
    TRY(call_step(env, BuilderStep::Assign, 4, argv));
    next_ += count;
    if (deadline && Clock::now() >= *deadline) break;
  }
  return next_ == packed_.count;
}

template <class V>
AddonResult<napi_value> DigestObjectBuilder<V>::finish(napi_env env, napi_value object) {
  packed_ = PackedDigests<V>();
  napi_value argv[1] = {object};
  TRY(call_step(env, BuilderStep::End, 1, argv));
  return object;
}

template class DigestObjectBuilder<uint64_t>;
template class DigestObjectBuilder<GitDigest>;

namespace {

template <class V>
AddonResult<napi_value> build_whole(napi_env env, PackedDigests<V> packed, DigestStrings strings) {
  DigestObjectBuilder<V> builder(std::move(packed), strings);
  TRY_ASSIGN(napi_value object, create_digest_object(env));
  TRY(builder.build(env, object));
  return builder.finish(env, object);
}

AddonResult<napi_value> encode_digest(napi_env env, const PackedDigests<uint64_t>& packed,
                                      size_t index) {
  if (packed.absent[index] != 0) return encode_null(env);
  return encode_u64(env, packed.values[index]);
}

AddonResult<napi_value> encode_digest(napi_env env, const PackedDigests<GitDigest>& packed,
                                      size_t index) {
  if (packed.absent[index] != 0) return encode_null(env);
  return encode_optional_text(env, packed.values.substr(40 * index, 40));
}

template <class V>
AddonResult<napi_value> define_whole(napi_env env, PackedDigests<V> packed) {
  // The keys are split at NUL bytes: a key holding one fails first.
  TRY(check_packed_keys(packed.bad_key));
  TRY_ASSIGN(napi_value object, create_object(env));
  const std::string_view keys = packed.keys;
  size_t index = 0, key_at = 0;
  auto next = [&] {
    size_t end = keys.find('\0', key_at);
    if (end == std::string_view::npos) end = keys.size();
    std::pair<std::string, size_t> entry(keys.substr(key_at, end - key_at), index++);
    key_at = end + 1;
    return entry;
  };
  auto encode_value = [&packed](napi_env at_env, size_t at) {
    return encode_digest(at_env, packed, at);
  };
  while (index < packed.count) {
    HandleScope scope(env);
    TRY(define_entries(env, object, std::min(packed.count - index, kEncodeBatch), next,
                       encode_value));
  }
  return object;
}

}  // namespace

AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<uint64_t> packed,
                                      DigestStrings strings) {
  return build_whole(env, std::move(packed), strings);
}

AddonResult<napi_value> encode_packed(napi_env env, PackedDigests<GitDigest> packed,
                                      DigestStrings strings) {
  return build_whole(env, std::move(packed), strings);
}

AddonResult<napi_value> encode_packed_by_definition(napi_env env, PackedDigests<uint64_t> packed) {
  return define_whole(env, std::move(packed));
}

AddonResult<napi_value> encode_packed_by_definition(napi_env env, PackedDigests<GitDigest> packed) {
  return define_whole(env, std::move(packed));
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
