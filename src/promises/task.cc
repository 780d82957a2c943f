#include "promises/task.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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

// At most calls_in_flight() work threads run at once in the process, and at most twice as many
// calls hold a place: from the start of their work thread until their result has been built (or
// they failed or were cancelled, and their thread was joined). A call started beyond them waits
// in `waiting`, holding no thread, and starts when there is room again, in the order the calls
// were started: a thousand pending calls cost a thousand small objects, not a thousand threads
// and their walkers. The places bound the results that are done but not yet built (each one's
// digests, held until the JavaScript thread builds them), which would otherwise pile up while
// that thread is busy and the threads go on to the next calls; a place is more than a work
// thread, so that the next calls' work goes on while the JavaScript thread builds. `closing` is
// set once the process exits, after which nothing starts. Leaked on purpose, like RunningWork.
//
// How many work threads: a call is a work thread and (by default) two walkers beside the
// background pool it shares with the others. Small calls are bound by their latency rather than
// by processors, so several in flight finish sooner; a third of the pool's size keeps the
// threads of any number of calls within twice those of one call (its three and the pool), and
// it is at least two.
size_t calls_in_flight() {
  static const size_t count = std::clamp<size_t>(default_pool_size() / 3, 2, 8);
  return count;
}

struct CallQueue {
  std::mutex mutex;
  size_t running = 0;  // work threads
  size_t holding = 0;  // calls holding a place
  std::deque<Task*> waiting;
  bool closing = false;

  bool room() const { return running < calls_in_flight() && holding < 2 * calls_in_flight(); }
};

CallQueue& call_queue() {
  static CallQueue* queue = new CallQueue;
  return *queue;
}

RunningWork& running_work() {
  static RunningWork* running = [] {
    auto* created = new RunningWork;
    std::atexit([] {
      {
        CallQueue& queue = call_queue();
        std::lock_guard lock(queue.mutex);
        queue.closing = true;
        queue.waiting.clear();
      }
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

  CallQueue& queue = call_queue();
  std::unique_lock lock(queue.mutex);
  if (!queue.room() || !queue.waiting.empty()) {
    queue.waiting.push_back(this);
    queued_ = true;
    return Unit{};
  }
  if (!launch()) {
    lock.unlock();
    shut_down();
    return AddonError(ErrorStatus::GenericFailure, "Failed to start a thread");
  }
  ++queue.running;
  ++queue.holding;
  holds_place_ = true;
  return Unit{};
}

bool Task::launch() {
  if (call_queue().closing) return false;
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
    return false;
  }
  thread_ = thread;
  return true;
}

void* Task::thread_main(void* task) {
  static_cast<Task*>(task)->run_work();
  // The task may be joined and gone from here on; its work thread's room passes on.
  CallQueue& queue = call_queue();
  std::lock_guard lock(queue.mutex);
  --queue.running;
  launch_waiting();
  return nullptr;
}

void Task::launch_waiting() {
  CallQueue& queue = call_queue();
  while (!queue.waiting.empty() && queue.room()) {
    Task* next = queue.waiting.front();
    queue.waiting.pop_front();
    next->queued_ = false;
    if (next->launch()) {
      ++queue.running;
      ++queue.holding;
      next->holds_place_ = true;
    } else {
      next->end_unstarted(Error{ErrorCode::Failure, "Failed to start a thread"});
    }
  }
}

void Task::release_place() {
  CallQueue& queue = call_queue();
  std::lock_guard lock(queue.mutex);
  if (!holds_place_) return;
  holds_place_ = false;
  --queue.holding;
  launch_waiting();
}

bool Task::dequeue() {
  CallQueue& queue = call_queue();
  std::lock_guard lock(queue.mutex);
  if (!queued_) return false;
  queue.waiting.erase(std::find(queue.waiting.begin(), queue.waiting.end(), this));
  queued_ = false;
  return true;
}

void Task::end_unstarted(std::optional<Error> error) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    error_ = std::move(error);
    wake = published();
  }
  if (wake) wake_javascript();
}

void Task::cancel() {
  stop_.request();
  // A call still waiting for its thread ends at once.
  if (dequeue()) end_unstarted(std::nullopt);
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
  // The place passes to the next call waiting.
  release_place();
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
  stop_.request();
  dequeue();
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
