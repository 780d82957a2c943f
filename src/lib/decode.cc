/*
 * Turns the JavaScript arguments of the addon's calls into C++ strings, string lists and options
 * through Node-API. Each decoder returns either its value or an AddonError, and the first failure
 * ends the whole decoding. Options take two steps: decode_options has decode_fields read the
 * properties one after another into optionals, and resolve_options then lays the given ones over
 * the defaults. Text that callers pass in goes through decode_text, which insists on a real string
 * and valid UTF-8. A failed conversion is reported with a description of the offending value, and
 * building that can itself call back into JavaScript.
 */
#include "lib/decode.h"

#include <algorithm>

#include "common/fs.h"
#include "common/utf8.h"

namespace treesum {
namespace {

constexpr const char* kTextTarget = " into a UTF-8 string";

// Reads a string value that is known to be a string (a coerced value, a function's name).
AddonResult<std::string> read_string(napi_env env, napi_value value) {
  // A call with a null buffer yields only the length in bytes, without the terminator.
  size_t length = 0;
  NAPI_TRY(napi_get_value_string_utf8(env, value, nullptr, 0, &length),
           "Failed to read a JavaScript string");
  // The second call also writes a terminating NUL, so the buffer needs one byte more than the
  // text: "abc" has length 3, is read into 4 bytes and is cut back to 3 below.
  std::string text(length + 1, '\0');
  NAPI_TRY(napi_get_value_string_utf8(env, value, text.data(), text.size(), &length),
           "Failed to read a JavaScript string");
  text.resize(length);
  return text;
}

// `JSON.stringify(value)`, called with `this` undefined. A thrown exception is held.
AddonResult<std::string> json_text(napi_env env, napi_value value) {
  napi_value global = nullptr, json = nullptr, stringify = nullptr, undefined = nullptr;
  napi_value text = nullptr;
  NAPI_TRY(napi_get_global(env, &global), "");
  NAPI_TRY(napi_get_named_property(env, global, "JSON", &json), "");
  NAPI_TRY(napi_get_named_property(env, json, "stringify", &stringify), "");
  NAPI_TRY(napi_get_undefined(env, &undefined), "");
  // This can run the caller's code (a toJSON method, a getter) and throws for a cyclic object. The
  // pending exception is therefore told apart from other failures and taken over before any
  // further Node-API call.
  napi_status status = napi_call_function(env, undefined, stringify, 1, &value, &text);
  if (status == napi_pending_exception) return hold_pending_exception(env);
  if (status != napi_ok) return call_error(status, "");
  // JSON.stringify gives undefined for values it cannot represent; show that as its string form.
  NAPI_TRY(napi_coerce_to_string(env, text, &text), "");
  return read_string(env, text);
}

// The description of a value that was not a string, as failure messages show it.
AddonResult<std::string> describe_value(napi_env env, napi_value value) {
  napi_valuetype kind;
  NAPI_TRY(napi_typeof(env, value, &kind), "");
  // Primitives show their value, objects their JSON and functions their name. The remaining kinds
  // show only the type name; a symbol among them could not be coerced to a string without
  // throwing.
  switch (kind) {
    case napi_boolean:
    case napi_number:
    case napi_bigint: {
      napi_value string_form = nullptr;
      NAPI_TRY(napi_coerce_to_string(env, value, &string_form), "");
      TRY_ASSIGN(std::string text, read_string(env, string_form));
      return std::string(type_name(kind)) + " " + text + " ";
    }
    // Arrays are of this kind too: [1,2] is described as "Object [1,2]".
    case napi_object: {
      TRY_ASSIGN(std::string text, json_text(env, value));
      return "Object " + text;
    }
    case napi_function: {
      napi_value name_value = nullptr;
      NAPI_TRY(napi_get_named_property(env, value, "name", &name_value), "");
      TRY_ASSIGN(std::string name, read_string(env, name_value));
      return "function " + (name.empty() ? std::string("anonymous") : name) + "(..) ";
    }
    default:
      return std::string(type_name(kind));
  }
}

// Builds the message from prefix, description, closing backquote and target. The number 5 given to
// decode_text yields "Failed to convert JavaScript value `Number 5 ` into a UTF-8 string"; the
// space before the backquote comes from describe_value.
AddonError conversion_error(napi_env env, napi_value value, napi_status status,
                            const char* prefix) {
  auto description = describe_value(env, value);
  // When describing the value fails, for instance because its toJSON threw, that error is returned
  // in place of the conversion error.
  if (!description.ok()) return std::move(description).error();
  return call_error(status, prefix + description.value() + "`" + kTextTarget);
}

// Appends the field suffix to a failed property's message, keeping its status.
AddonError on_field(AddonError error, const char* field) {
  error.message += " on PartialHashGlobOptions.";
  error.message += field;
  return error;
}

// The property `name` of `object`, or nullopt when it is `undefined`.
AddonResult<std::optional<napi_value>> read_field(napi_env env, napi_value object,
                                                  const char* name) {
  napi_value field = nullptr;
  // Reading a property may run a getter, so this can fail even on an ordinary object.
  NAPI_TRY(napi_get_named_property(env, object, name, &field),
           std::string("Failed to get property with field `") + name + "`");
  napi_valuetype kind;
  NAPI_TRY(napi_typeof(env, field, &kind), "");
  // Only undefined counts as absent. A null is handed on and fails in the field's decoder, so a
  // null cwd ends in "`Null` into a UTF-8 string on PartialHashGlobOptions.cwd".
  if (kind == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(field);
}

// Accepts numbers whose conversion to 32 unsigned bits lies in 0 to 255. Other types fail with
// their type name alone, without the value.
AddonResult<uint8_t> decode_concurrency(napi_env env, napi_value value) {
  uint32_t number = 0;
  napi_status status = napi_get_value_uint32(env, value, &number);
  if (status != napi_ok) {
    napi_valuetype kind;
    NAPI_TRY(napi_typeof(env, value, &kind), "");
    return call_error(status, std::string("Failed to convert napi value ") + type_name(kind) +
                                  " into an unsigned 8-bit integer");
  }
  // Negative numbers wrap in the conversion and are caught here as well: -1 arrives as 4294967295.
  if (number > 255) return AddonError(ErrorStatus::GenericFailure, "Failed to convert u32 to u8");
  return static_cast<uint8_t>(number);
}

// A boolean field of the options object; nullopt when it is `undefined`.
AddonResult<std::optional<bool>> decode_flag(napi_env env, napi_value object, const char* name) {
  auto field = read_field(env, object, name);
  if (!field.ok()) return on_field(std::move(field).error(), name);
  if (!field.value()) return std::optional<bool>();
  bool flag = false;
  // Nothing is coerced: 1 or "true" is an error, not true.
  napi_status status = napi_get_value_bool(env, *field.value(), &flag);
  if (status != napi_ok) {
    return on_field(call_error(status, "Failed to convert napi value into a boolean"), name);
  }
  return std::optional<bool>(flag);
}

// Fields are read in the order below, so with several bad ones the first decides the error. An
// undefined property leaves its optional empty, which keeps "not given" distinct from false or 0.
AddonResult<PartialHashGlobOptions> decode_fields(napi_env env, napi_value object) {
  PartialHashGlobOptions options;
  {
    auto field = read_field(env, object, "cwd");
    if (!field.ok()) return on_field(std::move(field).error(), "cwd");
    if (field.value()) {
      auto cwd = decode_text(env, *field.value());
      if (!cwd.ok()) return on_field(std::move(cwd).error(), "cwd");
      options.cwd = std::move(cwd).value();
    }
  }
  {
    auto flag = decode_flag(env, object, "gitignore");
    // decode_flag has already added the field suffix; calling on_field here would append it twice.
    if (!flag.ok()) return std::move(flag).error();
    options.gitignore = flag.value();
  }
  {
    auto field = read_field(env, object, "concurrency");
    if (!field.ok()) return on_field(std::move(field).error(), "concurrency");
    if (field.value()) {
      auto concurrency = decode_concurrency(env, *field.value());
      if (!concurrency.ok()) return on_field(std::move(concurrency).error(), "concurrency");
      options.concurrency = concurrency.value();
    }
  }
  {
    auto flag = decode_flag(env, object, "followLinks");
    if (!flag.ok()) return std::move(flag).error();
    options.follow_links = flag.value();
  }
  {
    auto field = read_field(env, object, "cache");
    if (!field.ok()) return on_field(std::move(field).error(), "cache");
    if (field.value()) {
      auto file = decode_text(env, *field.value());
      if (!file.ok()) return on_field(std::move(file).error(), "cache");
      options.cache = std::move(file).value();
    }
  }
  return options;
}

}  // namespace

const char* type_name(napi_valuetype kind) {
  switch (kind) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    case napi_bigint:
      return "BigInt";
  }
  // Reached only for a value outside the kinds listed above.
  return "Unknown";
}

AddonResult<std::vector<std::string>> decode_text_list(napi_env env, napi_value value) {
  bool is_array = false;
  NAPI_TRY(napi_is_array(env, value, &is_array), "Failed to check given napi value is array");
  if (!is_array) return AddonError(ErrorStatus::InvalidArg, "Given napi value is not an array");
  uint32_t length = 0;
  NAPI_TRY(napi_get_array_length(env, value, &length), "Failed to get Array length");
  std::vector<std::string> texts;
  // A length is no promise of elements: an array of holes may be as long as the host allows,
  // and it must fail on its first element, not on reserving room for all of them.
  texts.reserve(std::min<uint32_t>(length, uint32_t{1} << 16));
  // A hole reads as undefined, which decode_text rejects, so a sparse array fails at its first
  // hole. The texts decoded before a failure are dropped.
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    NAPI_TRY(napi_get_element(env, value, i, &element),
             "Failed to get element with index `" + std::to_string(i) + "`");
    TRY_ASSIGN(std::string text, decode_text(env, element));
    texts.push_back(std::move(text));
  }
  return texts;
}

// Unlike read_string, this expects that the value may not be a string: it describes the value in
// the error and checks the bytes.
AddonResult<std::string> decode_text(napi_env env, napi_value value) {
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) {
    return conversion_error(env, value, status, "Failed to convert JavaScript value `");
  }
  std::string text(length + 1, '\0');
  status = napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
  if (status != napi_ok) return conversion_error(env, value, status, "Failed to convert napi `");
  text.resize(length);
  // The result is the offset of the first bad byte, which the message reports; no result means the
  // whole text is valid.
  if (auto invalid = first_invalid_utf8(text)) {
    return AddonError(
        ErrorStatus::InvalidArg,
        "Failed to read utf8 string, invalid utf-8 sequence at byte " + std::to_string(*invalid));
  }
  return text;
}

AddonResult<std::optional<PartialHashGlobOptions>> decode_options(napi_env env, napi_value value) {
  napi_valuetype kind;
  NAPI_TRY(napi_typeof(env, value, &kind),
           "Failed to convert napi value into an optional options object");
  // For the whole argument null means the same as undefined, whereas a null field is an error.
  if (kind == napi_undefined || kind == napi_null) {
    return std::optional<PartialHashGlobOptions>();
  }
  TRY_ASSIGN(PartialHashGlobOptions options, decode_fields(env, value));
  return std::optional<PartialHashGlobOptions>(std::move(options));
}

// Starts from the defaults of HashGlobOptions, with the process's working directory as cwd, and
// overwrites what the caller gave.
HashGlobOptions resolve_options(std::optional<PartialHashGlobOptions> options) {
  std::string fallback;
  if (Outcome<std::string> current = working_directory(); current.ok()) {
    // If the directory cannot be determined or is not valid UTF-8, the fallback stays empty and no
    // error is raised.
    if (is_valid_utf8(*current.value)) fallback = std::move(*current.value);
  }
  HashGlobOptions resolved;
  resolved.cwd = std::move(fallback);
  if (!options) return resolved;
  // These tests ask whether a field was given, not what it holds, so gitignore false or
  // concurrency 0 still replaces the default.
  if (options->cwd) resolved.cwd = std::move(*options->cwd);
  if (options->gitignore) resolved.gitignore = *options->gitignore;
  if (options->concurrency) resolved.concurrency = *options->concurrency;
  if (options->follow_links) resolved.follow_links = *options->follow_links;
  // Handed over even when absent, since cache has no fallback here.
  resolved.cache = std::move(options->cache);
  return resolved;
}

}  // namespace treesum
