// The first error of work spread over several threads (a walk, a parallel phase); later ones
// are dropped.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.h"

namespace treesum {

// Thread-safe. `failed()` is a relaxed read, for threads that only want to stop early: the
// error itself is handed over under the lock, and `take()` runs after the threads are joined.
class FirstError {
 public:
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Keeps `error` if it is the first. Never throws: `error` is moved, not copied.
  void record(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }
  // The first error, once: later calls return nothing.
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<Error> error_;
};

// What an exception escaping a thread's work becomes: "out of memory" for std::bad_alloc, the
// exception's own text for others. Call only inside a catch block.
Error error_of_current_exception();

}  // namespace treesum
