#include "common/first_error.h"

#include <exception>
#include <new>
#include <string>

namespace treesum {

Error error_of_current_exception() {
  // The texts are short enough for the small-string buffer: building them allocates nothing,
  // which matters when the exception says memory ran out.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error{ErrorCode::OutOfMemory, "out of memory"};
  } catch (const std::exception& e) {
    try {
      return failure_error(e.what());
    } catch (...) {
      return failure_error("internal error");
    }
  } catch (...) {
    return failure_error("internal error");
  }
}

}  // namespace treesum
