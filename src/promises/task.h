// One call of the promise API in flight.
//
// The call's work (the walk and the parallel phase on the pool) runs on a work thread of its
// own, which the call starts and joins; the JavaScript result is built on the calling thread in
// slices, from the entries the work hands over (as they come, or all at once at its end). The
// calling thread learns that entries (or the end) are there through a thread-safe function that
// calls the JavaScript `wake` callback; it then calls `step` until `step` answers Waiting or
// Finished.
//
// Threads: everything but `work` and `publish` runs on the JavaScript thread of the environment
// that started the task. `mutex_` guards the published entries (in the subclass), `done_`,
// `error_`, `null_result_` and `wake_pending_`. No napi_value is touched off that
// thread.
//
// The work thread is named "treesum-call"; the walker threads it starts, "treesum-walk". Both
// do background work: the work thread enters the background weight (enter_background) before
// it starts anything, and its parallel phases run on the background pool. A few calls run work
// threads at once, process-wide, and twice as many hold a place, from the start of their work
// thread until their result is built; the others wait in a queue, holding no thread, and start
// when there is room.
//
// Teardown: the work thread never outlives the task. The task is joined when the work ends
// (in `step`), when the environment is torn down with the task pending (an environment cleanup
// hook, registered after the thread-safe function so that it runs before the host closes it),
// when the task object is collected, and, for a process that exits with tasks pending, by an
// exit handler that stops every running work thread before static objects are destroyed.
#pragma once

#include <node_api.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/stop.h"
#include "common/thread.h"
#include "lib/error.h"

namespace treesum {

using Clock = std::chrono::steady_clock;

// What the JavaScript side does after a step: wait for `wake`, step again soon, or take the
// result with `finish`.
enum class StepState : int32_t { Waiting = 0, More = 1, Finished = 2 };

class Task {
 public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Shuts down first (see shut_down). A subclass whose members the work thread uses calls
  // shut_down in its own destructor.
  virtual ~Task();

  // Creates the JavaScript target, the thread-safe function that calls `wake` and the cleanup
  // hook, then starts the work thread. Once only. Error: a failed host call, or no thread could
  // be started (GenericFailure); nothing is left running then.
  AddonResult<Unit> start(napi_env env, napi_value wake);

  // Encodes published entries into the target until `deadline` (at least one slice of them).
  // Error: the work's error once it has ended, or a failed encoding; the work is then stopped
  // and joined. After a stop request the entries are dropped, and Finished comes once the work
  // thread has ended.
  AddonResult<StepState> step(napi_env env, Clock::time_point deadline);

  // The finished result (null when the work found no pattern set); once, after Finished. A
  // warning the work left (set_warning) is emitted then, as a process warning (emit_warning).
  AddonResult<napi_value> finish(napi_env env);

  // Work thread: a warning for the caller that does not fail the call (a digest cache that
  // could not be written). Read by finish, after the work thread has been joined.
  void set_warning(std::string warning) { warning_ = std::move(warning); }

  // Asks the work to stop; `step` answers Finished once the work thread has ended, or at once
  // for a call still waiting for its thread. JavaScript thread.
  void cancel();

  // Stops and joins the work thread and releases what the task holds in its environment.
  // Idempotent.
  void shut_down();

 protected:
  // Work thread: the call's work. Hands entries over through the subclass's publish method,
  // which calls `published()` under `mutex_`. NoPatternSet gives a null result.
  virtual Status work(const StopRequest& stop) = 0;
  // JavaScript thread, under `mutex_`: takes what has been published so far.
  virtual void take_published() = 0;
  // JavaScript thread: encodes taken entries into `target` until `deadline`; true when none
  // is left.
  virtual AddonResult<bool> encode_taken(napi_env env, napi_value target,
                                         Clock::time_point deadline) = 0;
  // JavaScript thread: drops every entry, taken or published.
  virtual void drop_entries() = 0;
  // JavaScript thread: an empty target (an object or an array).
  virtual AddonResult<napi_value> create_target(napi_env env) = 0;

  // Under `mutex_`, after publishing: whether the caller must wake the JavaScript thread
  // (after unlocking, with `wake_javascript`).
  bool published();
  void wake_javascript();

  std::mutex mutex_;

 private:
  static void* thread_main(void* task);
  // Under the call queue's lock: registers the stop request and starts the work thread; false
  // (nothing started) when the system refuses a thread or the process is exiting.
  bool launch();
  // Under the call queue's lock: starts the calls waiting, first come first, while there is
  // room; one whose thread cannot be started ends with "Failed to start a thread".
  static void launch_waiting();
  // Once the call's thread has been joined: frees its place (nothing when it holds none) and
  // starts the calls waiting that now have room.
  void release_place();
  // Takes the task out of the call queue; false when it was not waiting there.
  bool dequeue();
  // Ends a call that never got its thread: done, with `error` or none, and the caller woken.
  void end_unstarted(std::optional<Error> error);
  static void on_teardown(void* task);
  void run_work();
  // Joins the work thread and releases the thread-safe function and the cleanup hook.
  void end_work();

  StopRequest stop_;
  napi_env env_ = nullptr;
  napi_ref target_ = nullptr;
  napi_threadsafe_function wake_ = nullptr;
  bool hook_added_ = false;
  // Written under the call queue's lock, before the work thread starts.
  std::optional<ThreadHandle> thread_;
  // Guarded by the call queue's lock: waiting there for a thread; holding a place in flight.
  bool queued_ = false;
  bool holds_place_ = false;

  // Written by the work thread, read by the JavaScript thread after joining it.
  std::optional<std::string> warning_;

  // Guarded by mutex_.
  bool done_ = false;
  bool null_result_ = false;
  bool wake_pending_ = false;
  std::optional<Error> error_;
};

}  // namespace treesum
