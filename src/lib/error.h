// The boundary's error value and how it becomes a thrown JavaScript value.
#pragma once

#include <node_api.h>

#include <string>
#include <utility>

#include "common/first_error.h"
#include "common/result.h"
#include "lib/status.h"

namespace treesum {

// An error on its way to JavaScript: a status (the thrown error's `code`), a message, and, when a
// JavaScript exception was caught on the way, a reference to that value, which is thrown instead.
// Move-only: the reference (count 1) is owned and deleted by `throw_error`.
struct AddonError {
  ErrorStatus status = ErrorStatus::GenericFailure;
  std::string message;
  napi_env held_env = nullptr;
  napi_ref held_value = nullptr;

  AddonError(ErrorStatus s, std::string m) : status(s), message(std::move(m)) {}
  AddonError(Error error) : status(status_of(error.code)), message(std::move(error.message)) {}
  AddonError(AddonError&& other) noexcept;
  AddonError& operator=(AddonError&& other) noexcept;
  AddonError(const AddonError&) = delete;
  AddonError& operator=(const AddonError&) = delete;
  ~AddonError();
};

template <class T>
using AddonResult = Result<T, AddonError>;

// ErrorStatus numbers its members as Node-API numbers its statuses, which call_error relies on.
static_assert(int(ErrorStatus::Ok) == napi_ok);
static_assert(int(ErrorStatus::InvalidArg) == napi_invalid_arg);
static_assert(int(ErrorStatus::ObjectExpected) == napi_object_expected);
static_assert(int(ErrorStatus::StringExpected) == napi_string_expected);
static_assert(int(ErrorStatus::NameExpected) == napi_name_expected);
static_assert(int(ErrorStatus::FunctionExpected) == napi_function_expected);
static_assert(int(ErrorStatus::NumberExpected) == napi_number_expected);
static_assert(int(ErrorStatus::BooleanExpected) == napi_boolean_expected);
static_assert(int(ErrorStatus::ArrayExpected) == napi_array_expected);
static_assert(int(ErrorStatus::GenericFailure) == napi_generic_failure);
static_assert(int(ErrorStatus::PendingException) == napi_pending_exception);
static_assert(int(ErrorStatus::Cancelled) == napi_cancelled);
static_assert(int(ErrorStatus::EscapeCalledTwice) == napi_escape_called_twice);
static_assert(int(ErrorStatus::HandleScopeMismatch) == napi_handle_scope_mismatch);
static_assert(int(ErrorStatus::CallbackScopeMismatch) == napi_callback_scope_mismatch);
static_assert(int(ErrorStatus::QueueFull) == napi_queue_full);
static_assert(int(ErrorStatus::Closing) == napi_closing);
static_assert(int(ErrorStatus::BigintExpected) == napi_bigint_expected);
static_assert(int(ErrorStatus::DateExpected) == napi_date_expected);
static_assert(int(ErrorStatus::ArrayBufferExpected) == napi_arraybuffer_expected);
static_assert(int(ErrorStatus::DetachableArraybufferExpected) ==
              napi_detachable_arraybuffer_expected);
static_assert(int(ErrorStatus::WouldDeadlock) == napi_would_deadlock);
static_assert(int(ErrorStatus::NoExternalBuffersAllowed) == napi_no_external_buffers_allowed);

// An error from a failed Node-API call: the call's status, and the given message.
inline AddonError call_error(napi_status status, std::string message) {
  return AddonError(status_from_number(static_cast<int>(status)), std::move(message));
}

// Takes the JavaScript exception pending in `env` and holds it in a GenericFailure error, so
// that the very value is rethrown. Falls back to a PendingException error (which leaves the
// exception where it is) when the value cannot be taken.
AddonError hold_pending_exception(napi_env env);

// Throws `error` into JavaScript: nothing for PendingException (the pending exception is what
// the caller sees), the held value when there is one, else an `Error` whose `message` is the
// message and whose `code` is the status name, tagged for is_addon_error. Never checks the
// host's answers: when another exception is already pending, that one wins.
void throw_error(napi_env env, AddonError error);

// Whether `value` is an `Error` that throw_error made (in any environment of this process).
bool is_addon_error(napi_env env, napi_value value);

// Emits `message` as a process warning, process.emitWarning(message, `type`): Node prints it on
// standard error unless the program listens for 'warning' events, where it arrives as an Error
// whose `name` is `type`. The call it belongs to does not fail: a failure of the host's calls,
// an exception emitWarning throws included, is dropped. JavaScript thread.
void emit_warning(napi_env env, const std::string& message, const char* type);

// The type of the warning a hashing call emits when its digest cache cannot be written.
inline constexpr const char* kCacheWarning = "TreesumCacheWarning";

// The body of a Node-API callback: runs `body()`, which returns AddonResult<napi_value>, and
// returns its value, or throws its error (or an exception escaping it, which must not unwind
// into the host) and returns nullptr.
template <class Body>
napi_value run_callback(napi_env env, Body&& body) {
  try {
    auto result = body();
    if (result.ok()) return result.value();
    throw_error(env, std::move(result).error());
  } catch (...) {
    throw_error(env, AddonError(error_of_current_exception()));
  }
  return nullptr;
}

}  // namespace treesum

// Runs a Node-API call; on failure returns an AddonError with its status and `message`.
#define NAPI_TRY(call, message)                                  \
  do {                                                           \
    napi_status napi_try_status_ = (call);                       \
    if (napi_try_status_ != napi_ok) {                           \
      return ::treesum::call_error(napi_try_status_, (message)); \
    }                                                            \
  } while (0)
