// The first error of work spread over several threads (a walk, a parallel phase); later ones
// are dropped.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.h"
#include "common/stop.h"

namespace treesum {

// Thread-safe. `failed()` is a relaxed read, for threads that only want to stop early: the
// error itself is handed over under the lock, and `take()` runs after the threads are joined.
// A stop request given at construction counts as a failure that every thread sees the same
// way, and as the error `cancelled_error()` when no other came first.
class FirstError {
 public:
  explicit FirstError(const StopRequest* stop = nullptr) : stop_(stop) {}
  bool failed() const { return failed_.load(std::memory_order_relaxed) || stop_requested(stop_); }
  // Keeps `error` if it is the first. Never throws: `error` is moved, not copied.
  void record(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }
  // The first error, once (later calls succeed); success when there was none.
  Status take() {
    std::lock_guard lock(mutex_);
    if (!error_ && stop_requested(stop_)) return cancelled_error();
    if (!error_) return ok_status();
    Error first = std::move(*error_);
    error_.reset();
    return first;
  }

 private:
  const StopRequest* stop_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<Error> error_;
};

// What an exception escaping a thread's work becomes: "out of memory" for std::bad_alloc, the
// exception's own text for others. Call only inside a catch block.
Error error_of_current_exception();

}  // namespace treesum
