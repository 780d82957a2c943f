/*
 * Turns a status into its name by using the enumerator's number as an index into a table, so the
 * table must keep the order of `ErrorStatus`.
 */
#include "lib/status.h"

#include <array>

namespace treesum {

std::string_view status_name(ErrorStatus status) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
      "Unknown",
  };
  auto index = static_cast<size_t>(status);
  // A number past the table, say 200 cast to the enum, gets the last entry, "Unknown".
  return index < kNames.size() ? kNames[index] : kNames.back();
}

}  // namespace treesum
