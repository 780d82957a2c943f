/*
 * Carries a failure from native code to JavaScript. An AddonError may own a strong reference to a
 * caught exception, taken by hold_pending_exception; moves hand it on, and throw_error or the
 * destructor deletes it. throw_error tags the errors it builds itself, which is how is_addon_error
 * recognises them later. emit_warning stands apart and reports a problem without failing the call.
 */
#include "lib/error.h"

namespace treesum {
namespace {

// Marks the errors that throw_error makes. A type tag is invisible to JavaScript: the error keeps
// exactly its `message` and `code`, and no caller's value can forge the mark.
constexpr napi_type_tag kErrorTag = {0x7472656573756d2dULL, 0x6572726f722d7631ULL};

}  // namespace

// The source gives up its reference, so its destructor deletes nothing and the count of 1 has a
// single owner.
AddonError::AddonError(AddonError&& other) noexcept
    : status(other.status),
      message(std::move(other.message)),
      held_env(std::exchange(other.held_env, nullptr)),
      held_value(std::exchange(other.held_value, nullptr)) {}

AddonError& AddonError::operator=(AddonError&& other) noexcept {
  // Without this check a self-move would delete the reference and then store the deleted handle
  // again.
  if (this != &other) {
    if (held_value) napi_delete_reference(held_env, held_value);
    status = other.status;
    message = std::move(other.message);
    held_env = std::exchange(other.held_env, nullptr);
    held_value = std::exchange(other.held_value, nullptr);
  }
  return *this;
}

AddonError::~AddonError() {
  if (held_value) napi_delete_reference(held_env, held_value);
}

AddonError hold_pending_exception(napi_env env) {
  napi_value exception = nullptr;
  napi_ref reference = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok || exception == nullptr ||
      napi_create_reference(env, exception, 1, &reference) != napi_ok) {
    // The exception was already cleared, so it is thrown again to make the PendingException status
    // true.
    if (exception) napi_throw(env, exception);
    return AddonError(ErrorStatus::PendingException, "");
  }
  AddonError error(ErrorStatus::GenericFailure, "");
  error.held_env = env;
  error.held_value = reference;
  return error;
}

void throw_error(napi_env env, AddonError error) {
  std::string_view name = status_name(error.status);
  if (error.status == ErrorStatus::PendingException) return;
  if (error.held_value) {
    napi_value value = nullptr;
    napi_get_reference_value(env, error.held_value, &value);
    napi_delete_reference(env, error.held_value);
    // `error` is destroyed on return; a handle left here would be deleted twice.
    error.held_value = nullptr;
    napi_throw(env, value);
    return;
  }
  napi_value code = nullptr, message = nullptr, js_error = nullptr;
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, error.message.data(), error.message.size(), &message);
  napi_create_error(env, code, message, &js_error);
  napi_type_tag_object(env, js_error, &kErrorTag);
  napi_throw(env, js_error);
}

bool is_addon_error(napi_env env, napi_value value) {
  // The check converts its value to an object, which throws for null and undefined.
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) return false;
  bool tagged = false;
  // A failed check answers false, just like a missing tag.
  return napi_check_object_type_tag(env, value, &kErrorTag, &tagged) == napi_ok && tagged;
}

void emit_warning(napi_env env, const std::string& message, const char* type) {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value emit = nullptr;
  napi_value args[2] = {nullptr, nullptr};
  napi_value ignored = nullptr;
  // The chain stops at the first failing call, so no later call sees a handle that was never
  // filled in.
  bool called = napi_get_global(env, &global) == napi_ok &&
                napi_get_named_property(env, global, "process", &process) == napi_ok &&
                napi_get_named_property(env, process, "emitWarning", &emit) == napi_ok &&
                napi_create_string_utf8(env, message.data(), message.size(), &args[0]) == napi_ok &&
                napi_create_string_utf8(env, type, NAPI_AUTO_LENGTH, &args[1]) == napi_ok &&
                napi_call_function(env, process, emit, 2, args, &ignored) == napi_ok;
  if (called) return;
  // An exception left pending would be thrown into the caller once the native callback returns.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
  }
}

}  // namespace treesum
