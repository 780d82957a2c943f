// A request that a call stop taking new work, made from any thread (the JavaScript thread that
// cancels a pending call) and read by the threads doing the work.
#pragma once

#include <atomic>

#include "common/result.h"

namespace treesum {

// Thread-safe. Once requested it stays requested. Reads are relaxed: a worker that sees the
// request a few entries late only does a few entries more.
class StopRequest {
 public:
  StopRequest() = default;
  // A request that also counts as made once `parent` (nullable, outliving this one) is: an
  // operation's own reason to stop beside its caller's.
  explicit StopRequest(const StopRequest* parent) : parent_(parent) {}
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  void request() { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const {
    return requested_.load(std::memory_order_relaxed) ||
           (parent_ != nullptr && parent_->requested());
  }

 private:
  const StopRequest* parent_ = nullptr;
  std::atomic<bool> requested_{false};
};

// True when `stop` is given and has been requested.
inline bool stop_requested(const StopRequest* stop) {
  return stop != nullptr && stop->requested();
}

// The error of a call that stopped because its stop was requested.
inline Error cancelled_error() {
  return Error{ErrorCode::Cancelled, "The operation was aborted"};
}

}  // namespace treesum
