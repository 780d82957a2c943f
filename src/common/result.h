// Error values for everything below the Node-API boundary.
//
// Nothing below the boundary throws. An operation that can fail returns `Result<T>`: either its
// value or an `Error` (one of the core's own codes and a message). Each front end maps the codes
// by one table of its own: the add-on onto the `code` of the thrown JavaScript error
// (src/lib/error.h), the command onto its exit status (src/cli/main.cc). The message passes
// through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace treesum {

enum class ErrorCode : uint8_t {
  // The caller's input cannot be used: a malformed pattern, a listing that is not one.
  InvalidArgument,
  // The work could not be done: descriptors ran out and stayed so, a thread could not start.
  Failure,
  // Memory ran out.
  OutOfMemory,
  // The caller asked the work to stop.
  Cancelled,
  // The patterns cannot be combined into one matcher. Not a failure: the exports return null,
  // the command says so (or prints null). Every layer passes it on like an error.
  NoPatternSet,
};

struct Error {
  ErrorCode code = ErrorCode::Failure;
  std::string message;
};

inline Error failure_error(std::string message) {
  return Error{ErrorCode::Failure, std::move(message)};
}

inline Error invalid_argument_error(std::string message) {
  return Error{ErrorCode::InvalidArgument, std::move(message)};
}

// The outcome of a pattern list that yields no pattern set.
inline Error no_pattern_set_error() {
  return Error{ErrorCode::NoPatternSet, "the patterns cannot be combined into one matcher"};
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
