/*
 * Tells shortage errno values from others, paces retries with growing sleeps, and words the error
 * for a shortage that lasts.
 */
#include "common/exhaustion.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/utf8.h"

namespace treesum {

bool is_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM;
}

bool Backoff::wait() {
  constexpr int kTries = 10;
  if (tries_ >= kTries) return false;
  // Ten calls sleep 1, 2, 4 up to 512 ms, 1023 ms in all; the eleventh returns false without
  // sleeping.
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << tries_));
  ++tries_;
  return true;
}

Error exhaustion_error(int err, std::string_view operation, std::string_view path) {
  std::string cause;
  switch (err) {
    case EMFILE:
      cause = "too many open files in the process (EMFILE)";
      break;
    case ENFILE:
      cause = "too many open files in the system (ENFILE)";
      break;
    // Every other value lands here too, so callers must check `err` with is_exhaustion first.
    default:
      cause = "out of memory (ENOMEM)";
      break;
  }
  return generic_failure(cause + " while " + std::string(operation) + " '" +
                         to_text_lossy(std::string(path)) + "'");
}

}  // namespace treesum
