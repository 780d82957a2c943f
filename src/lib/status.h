// The status names of the add-on's thrown errors, and the one table from the core's error codes
// onto them. Free of Node-API itself, so that it can be tested without a host.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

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

// The status a core error is thrown with. NoPatternSet is never thrown (the exports return null
// for it) and maps to GenericFailure only to keep the table total.
constexpr ErrorStatus status_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidArgument:
      return ErrorStatus::InvalidArg;
    case ErrorCode::Cancelled:
      return ErrorStatus::Cancelled;
    case ErrorCode::Failure:
    case ErrorCode::OutOfMemory:
    case ErrorCode::NoPatternSet:
      return ErrorStatus::GenericFailure;
  }
  return ErrorStatus::GenericFailure;
}

}  // namespace treesum
