// The internal export "digestObjects": the digest object's two ways of building, given entries
// from JavaScript, so that a test can check that they give the same object and a benchmark can
// time them apart from any hashing:
//   pack(keys, digests) -> packed   keys: strings; digests: strings of 40 characters, BigInts
//                                   (then all of them) or nulls, one per key
//   build(packed, way) -> object    once: the packed form's object with its git ids 'sliced' or
//                                   'tenured' (DigestStrings), or the same entries 'defined'
//                                   one by one through Node-API
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/decode.h"
#include "lib/encode.h"
#include "lib/register.h"

namespace treesum {
namespace {

using AnyPacked = std::variant<PackedDigests<uint64_t>, PackedDigests<GitDigest>>;

// Appends one key to the packed form, where a NUL byte stands between neighbours: "a" then "b"
// gives "a\0b" with a count of 2. The separator depends on the count, not on whether the text is
// empty, so an empty first key still holds its place: "" then "b" gives "\0b".
template <class V>
void pack_key(PackedDigests<V>& packed, const std::string& key) {
  if (packed.count > 0) packed.keys.push_back('\0');
  packed.keys.append(key);
  // Readers split the keys at NUL bytes, so a key with one inside would come apart into two. The
  // first such key is kept here, and building fails on it before any entry goes in.
  if (!packed.bad_key && key.find('\0') != std::string::npos) packed.bad_key = key;
  ++packed.count;
}

// The digests: BigInts make XXH3 entries, anything else git ids.
AddonResult<AnyPacked> pack_entries(napi_env env, const std::vector<std::string>& keys,
                                    napi_value digests) {
  // Elements are read once and their handles kept for the second pass, so a getter in the array
  // runs a single time.
  std::vector<napi_value> values(keys.size());
  bool bigints = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    NAPI_TRY(napi_get_element(env, digests, static_cast<uint32_t>(i), &values[i]),
             "Failed to get element with index `" + std::to_string(i) + "`");
    napi_valuetype type = napi_undefined;
    NAPI_TRY(napi_typeof(env, values[i], &type), "");
    // One BigInt anywhere selects the XXH3 form for the whole list: [null, 5n] does, while an
    // empty list or one of nulls alone gives the git form.
    bigints = bigints || type == napi_bigint;
  }
  // The second pass, shared by both forms. Keys, absent marks and values grow together, so one
  // index finds the same entry in all three.
  auto pack = [&](auto packed, auto&& add) -> AddonResult<AnyPacked> {
    for (size_t i = 0; i < keys.size(); ++i) {
      napi_valuetype type = napi_undefined;
      NAPI_TRY(napi_typeof(env, values[i], &type), "");
      pack_key(packed, keys[i]);
      packed.absent.push_back(type == napi_null ? 1 : 0);
      // A null reaches `add` as nullptr and must still fill a slot. An `undefined`, as from a list
      // shorter than the keys, is not null and fails in the conversion.
      TRY(add(packed, type == napi_null ? nullptr : values[i]));
    }
    return AnyPacked(std::move(packed));
  };
  if (bigints) {
    return pack(PackedDigests<uint64_t>(),
                [&](PackedDigests<uint64_t>& packed, napi_value value) -> AddonResult<Unit> {
                  uint64_t digest = 0;
                  bool lossless = true;
                  if (value != nullptr) {
                    NAPI_TRY(napi_get_value_bigint_uint64(env, value, &digest, &lossless),
                             "A digest is a BigInt or null");
                  }
                  // For a null this stores 0; the absent mark tells it from a digest that is
                  // really 0.
                  packed.values.push_back(digest);
                  return Unit{};
                });
  }
  return pack(PackedDigests<GitDigest>(),
              [&](PackedDigests<GitDigest>& packed, napi_value value) -> AddonResult<Unit> {
                if (value == nullptr) {
                  // Filler that keeps entry i at offset 40 * i, so the third entry starts at 80
                  // even after nulls.
                  packed.values.append(40, ' ');
                  return Unit{};
                }
                TRY_ASSIGN(std::string digest, decode_text(env, value));
                // Digests are stored without separators, so one of another length would shift all
                // that follow.
                if (digest.size() != 40) {
                  return AddonError(ErrorStatus::InvalidArg,
                                    "A digest is a string of 40 characters or null");
                }
                packed.values.append(digest);
                return Unit{};
              });
}

AddonResult<napi_value> pack(napi_env env, napi_callback_info info) {
  TRY_ASSIGN(auto argv, callback_arguments<2>(env, info));
  TRY_ASSIGN(std::vector<std::string> keys, decode_text_list(env, argv[0]));
  TRY_ASSIGN(AnyPacked packed, pack_entries(env, keys, argv[1]));
  // The optional lets `build` empty the holder while JavaScript still has the external.
  auto held = std::make_unique<std::optional<AnyPacked>>(std::move(packed));
  napi_value external = nullptr;
  NAPI_TRY(
      napi_create_external(
          env, held.get(),
          [](napi_env, void* data, void*) { delete static_cast<std::optional<AnyPacked>*>(data); },
          nullptr, &external),
      "");
  // Ownership passes to the finalizer only once the external exists; on a failure above, the
  // unique_ptr frees the entries.
  held.release();
  return external;
}

AddonResult<napi_value> build(napi_env env, napi_callback_info info) {
  TRY_ASSIGN(auto argv, callback_arguments<2>(env, info));
  void* data = nullptr;
  NAPI_TRY(napi_get_value_external(env, argv[0], &data), "Expected packed entries");
  auto& held = *static_cast<std::optional<AnyPacked>*>(data);
  TRY_ASSIGN(std::string way, decode_text(env, argv[1]));
  // Checked before the entries are taken, so a wrong `way` leaves them for another call.
  if (way != "sliced" && way != "tenured" && way != "defined") {
    return AddonError(ErrorStatus::InvalidArg, "Expected 'sliced', 'tenured' or 'defined'");
  }
  if (!held) return AddonError(ErrorStatus::InvalidArg, "The entries have been built");
  AnyPacked packed = std::move(*held);
  // A moved-from optional still holds a value; the reset is what makes a second build fail above,
  // even if this one fails later.
  held.reset();
  return std::visit(
      [&](auto& entries) {
        if (way == "defined") return encode_packed_by_definition(env, std::move(entries));
        return encode_packed(env, std::move(entries),
                             way == "tenured" ? DigestStrings::Tenured : DigestStrings::Sliced);
      },
      packed);
}

// The function is a template argument because a method descriptor takes a plain function pointer,
// which cannot capture anything.
template <AddonResult<napi_value> (*entry)(napi_env, napi_callback_info)>
napi_value callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&] { return entry(env, info); });
}

AddonResult<napi_value> create_digest_objects(napi_env env) {
  napi_value object = nullptr;
  NAPI_TRY(napi_create_object(env, &object), "");
  const napi_property_descriptor methods[] = {
      {"pack", nullptr, callback<pack>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"build", nullptr, callback<build>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  NAPI_TRY(napi_define_properties(env, object, 2, methods), "Failed to register `digestObjects`");
  return object;
}

const ExportRegistrar kDigestObjects("digestObjects", create_digest_objects, ExportKind::Internal);

}  // namespace
}  // namespace treesum
