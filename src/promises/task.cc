#include "promises/task.h"

#include <condition_variable>
#include <cstdlib>
#include <set>
#include <utility>

#include "common/first_error.h"
#include "common/thread.h"
#include "hasher/pool.h"
#include "lib/encode.h"

namespace treesum {
namespace {

// The stop requests of the work threads running in the process. exit() destroys static objects
// that a running walk or parallel phase may still use, so the exit handler stops every work
// thread and waits (a bounded time) for them to end first. Leaked on purpose: it must outlive
// every static destructor.
struct RunningWork {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<StopRequest*> stops;
};

RunningWork& running_work() {
  static RunningWork* running = [] {
    auto* created = new RunningWork;
    std::atexit([] {
      RunningWork& work = running_work();
      std::unique_lock lock(work.mutex);
      for (StopRequest* stop : work.stops) stop->request();
      work.changed.wait_for(lock, std::chrono::seconds(2), [&] { return work.stops.empty(); });
    });
    return created;
  }();
  return *running;
}

}  // namespace

Task::~Task() {
  shut_down();
}

AddonResult<Unit> Task::start(napi_env env, napi_value wake) {
  if (env_ != nullptr) return AddonError(ErrorStatus::InvalidArg, "The task has been started");
  env_ = env;
  TRY_ASSIGN(napi_value target, create_target(env));
  NAPI_TRY(napi_create_reference(env, target, 1, &target_), "");
  napi_value name = nullptr;
  NAPI_TRY(napi_create_string_utf8(env, "treesum", NAPI_AUTO_LENGTH, &name), "");
  NAPI_TRY(napi_create_threadsafe_function(env, wake, nullptr, name, 0, 1, nullptr, nullptr,
                                           nullptr, nullptr, &wake_),
           "Failed to create a thread-safe function");
  NAPI_TRY(napi_add_env_cleanup_hook(env, on_teardown, this), "");
  hook_added_ = true;

  RunningWork& running = running_work();
  {
    std::lock_guard lock(running.mutex);
    running.stops.insert(&stop_);
  }
  // The call's work is background work; the walker threads it starts inherit the weight.
  ThreadHandle thread;
  if (!start_thread(&thread, "treesum-call", Priority::Background, thread_main, this)) {
    std::lock_guard lock(running.mutex);
    running.stops.erase(&stop_);
    shut_down();
    return AddonError(ErrorStatus::GenericFailure, "Failed to start a thread");
  }
  thread_ = thread;
  return Unit{};
}

void* Task::thread_main(void* task) {
  static_cast<Task*>(task)->run_work();
  return nullptr;
}

void Task::run_work() {
  std::optional<Error> error;
  bool null_result = false;
  // Nothing may unwind out of the thread.
  try {
    Status outcome = work(stop_);
    if (!outcome.ok()) {
      null_result = outcome.error().code == ErrorCode::NoPatternSet;
      if (!null_result) error = std::move(outcome).error();
    }
  } catch (...) {
    error = error_of_current_exception();
  }
  bool wake;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    null_result_ = null_result;
    error_ = std::move(error);
    wake = published();
  }
  if (wake) wake_javascript();
  RunningWork& running = running_work();
  std::lock_guard lock(running.mutex);
  running.stops.erase(&stop_);
  running.changed.notify_all();
}

bool Task::published() {
  if (wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

void Task::wake_javascript() {
  // Queued without blocking; refused only while the environment closes, when nobody waits.
  napi_call_threadsafe_function(wake_, nullptr, napi_tsfn_nonblocking);
}

AddonResult<StepState> Task::step(napi_env env, Clock::time_point deadline) {
  bool done;
  {
    std::lock_guard lock(mutex_);
    take_published();
    wake_pending_ = false;
    done = done_;
  }
  if (stop_.requested()) {
    drop_entries();
    if (!done) return StepState::Waiting;
    end_work();
    return StepState::Finished;
  }
  if (done && error_) {
    drop_entries();
    end_work();
    return AddonError(std::move(*error_));
  }
  napi_value target = nullptr;
  NAPI_TRY(napi_get_reference_value(env, target_, &target), "");
  auto drained = encode_taken(env, target, deadline);
  if (!drained.ok()) {
    cancel();
    drop_entries();
    end_work();
    return std::move(drained).error();
  }
  if (!drained.value()) return StepState::More;
  if (!done) return StepState::Waiting;
  end_work();
  return StepState::Finished;
}

AddonResult<napi_value> Task::finish(napi_env env) {
  napi_value value = nullptr;
  if (null_result_ || target_ == nullptr) {
    TRY_ASSIGN(value, encode_null(env));
  } else {
    NAPI_TRY(napi_get_reference_value(env, target_, &value), "");
  }
  if (target_ != nullptr) {
    napi_delete_reference(env, target_);
    target_ = nullptr;
  }
  if (warning_) emit_warning(env, *std::exchange(warning_, std::nullopt), kCacheWarning);
  return value;
}

void Task::end_work() {
  if (thread_) {
    join_thread(*thread_);
    thread_.reset();
  }
  if (wake_ != nullptr) {
    napi_release_threadsafe_function(wake_, napi_tsfn_release);
    wake_ = nullptr;
  }
  if (hook_added_) {
    napi_remove_env_cleanup_hook(env_, on_teardown, this);
    hook_added_ = false;
  }
}

void Task::shut_down() {
  cancel();
  end_work();
  if (target_ != nullptr) {
    napi_delete_reference(env_, target_);
    target_ = nullptr;
  }
}

void Task::on_teardown(void* task) {
  auto* self = static_cast<Task*>(task);
  // The host removes the hook itself once it has run.
  self->hook_added_ = false;
  self->shut_down();
}

}  // namespace treesum
