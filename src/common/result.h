// Error values for everything below the Node-API boundary.
//
// Nothing below the boundary throws. An operation that can fail returns `Result<T>`: either its
// value or an `Error` (a status and a message). The boundary (src/lib/error.h) turns the first
// `Error` of a call into a thrown JavaScript error whose `code` is `status_name(status)` and whose
// `message` is the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace treesum {

// The Node-API status numbers 0 to 22, one to one; every other number is `Unknown`.
enum class ErrorStatus : uint8_t {
  Ok = 0,
  InvalidArg,
  ObjectExpected,
  StringExpected,
  NameExpected,
  FunctionExpected,
  NumberExpected,
  BooleanExpected,
  ArrayExpected,
  GenericFailure,
  PendingException,
  Cancelled,
  EscapeCalledTwice,
  HandleScopeMismatch,
  CallbackScopeMismatch,
  QueueFull,
  Closing,
  BigintExpected,
  DateExpected,
  ArrayBufferExpected,
  DetachableArraybufferExpected,
  WouldDeadlock,
  NoExternalBuffersAllowed,
  Unknown,
};

// Maps a Node-API status number onto `ErrorStatus` (numbers outside 0..22 give `Unknown`).
constexpr ErrorStatus status_from_number(int number) {
  return number >= 0 && number <= 22 ? static_cast<ErrorStatus>(number) : ErrorStatus::Unknown;
}

// The status name, which becomes the thrown error's `code`: "Ok", "InvalidArg", ... "Unknown".
std::string_view status_name(ErrorStatus status);

struct Error {
  ErrorStatus status = ErrorStatus::GenericFailure;
  std::string message;
};

inline Error generic_failure(std::string message) {
  return Error{ErrorStatus::GenericFailure, std::move(message)};
}

// A value of type T or an error of type E (by default `Error`; the boundary uses its own error
// type, constructible from `Error`). Construct from either; test with `ok()`.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}
  // An error of another kind that converts to E (an `Error` reaching the boundary).
  template <class F>
  requires(!std::is_same_v<F, E> && std::is_constructible_v<E, F&&>) Result(F&& error)
      : state_(std::in_place_index<1>, E(std::forward<F>(error))) {}

  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  E& error() & { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Result of an operation that has no value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

}  // namespace treesum

// Evaluates `expr` (a Result); on error returns the error from the enclosing function, otherwise
// moves the value into a new variable `var`.
#define TREESUM_CONCAT_INNER(a, b) a##b
#define TREESUM_CONCAT(a, b) TREESUM_CONCAT_INNER(a, b)
#define TRY_ASSIGN_IMPL(tmp, var, expr)         \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  var = std::move(tmp).value()
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL(TREESUM_CONCAT(try_result_, __LINE__), var, expr)
// Evaluates `expr` (a Result) and returns its error from the enclosing function, if any.
#define TRY(expr)                                                 \
  do {                                                            \
    auto try_result_ = (expr);                                    \
    if (!try_result_.ok()) return std::move(try_result_).error(); \
  } while (0)
