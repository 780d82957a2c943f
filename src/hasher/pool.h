// The worker pool: a fixed set of threads that run fork-join work, each thread taking the
// newest work of its own and, when it has none, stealing the oldest work of the others.
//
// The process has two such pools (`worker_pool`), one for the work of each Priority; each is
// created on first use, or by `request_pool_size`, and lives until the process ends. Other
// pools exist only in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/thread.h"

namespace treesum {

// The most threads a pool of the default size gets, whatever the environment asks for: a
// mistyped setting must not take the host's whole thread budget.
inline constexpr size_t kMaxDefaultPoolSize = 1024;

// The default pool size from the pool's two environment settings and the number of online
// processors (`online` <= 0: unknown). `num_threads` (TREESUM_NUM_THREADS) wins when it is a
// decimal number, 0 meaning the processor count; else `num_cpus` (TREESUM_NUM_CPUS) when it is a
// positive decimal number; else `online`; else 1. At most kMaxDefaultPoolSize. Null pointers
// stand for unset variables.
size_t pool_size_from(const char* num_threads, const char* num_cpus, long online);

// pool_size_from with the process's environment and online_processors().
size_t default_pool_size();

// Each Priority (common/thread.h) has a pool of its own, so that a synchronous call made while
// background calls keep every thread of theirs busy finds its threads idle.

class WorkerPool {
 public:
  // Starts `threads` threads and returns once each of them runs; for Priority::Background,
  // threads that enter_background() first. Threads that the system refuses to start are done
  // without; with none at all, the work runs on the calling thread.
  explicit WorkerPool(size_t threads, Priority priority = Priority::Foreground);
  // Stops and joins the threads; no work may be running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads that started.
  size_t threads() const;

  // Calls `body(begin, end)` for disjoint pieces that together cover [0, count) and returns
  // when every call has returned. The range is halved (the first half taking ⌊L/2⌋) until
  // there are about as many pieces as threads; a piece that another thread stole may be halved
  // again. A range of fewer than two, or a pool without threads, runs on the calling thread in
  // one call. `body` must not throw; it may run on several threads at once. Any thread may call
  // this, a thread of this pool too (the work then starts on it).
  template <class Body>
  void for_each_piece(size_t count, Body&& body) {
    using Callable = std::remove_reference_t<Body>;
    Pieces pieces{&body, [](void* callable, size_t begin, size_t end) {
                    (*static_cast<Callable*>(callable))(begin, end);
                  }};
    run(count, pieces, nullptr);
  }

  // The same; while a calling thread from outside the pool waits for the pieces, it calls
  // `while_waiting()` every millisecond or so (never on a pool thread, never after the last
  // piece has returned), so that it can take up results as they come.
  template <class Body, class WhileWaiting>
  void for_each_piece(size_t count, Body&& body, WhileWaiting&& while_waiting) {
    using Callable = std::remove_reference_t<Body>;
    using Waiter = std::remove_reference_t<WhileWaiting>;
    Pieces pieces{&body, [](void* callable, size_t begin, size_t end) {
                    (*static_cast<Callable*>(callable))(begin, end);
                  }};
    Waiting waiting{&while_waiting, [](void* callable) { (*static_cast<Waiter*>(callable))(); }};
    run(count, pieces, &waiting);
  }

  // The rest is the implementation's (pool.cc).
  struct Pieces {
    void* callable;
    void (*call)(void* callable, size_t begin, size_t end);
  };
  struct Waiting {
    void* callable;
    void (*call)(void* callable);
  };
  struct Impl;

  // Pieces started by `start`, not yet waited for. Move-only; destroying it waits.
  class Started {
   public:
    Started(Started&& other) noexcept;
    Started& operator=(Started&&) = delete;
    ~Started();
    // Returns when every piece has returned, calling `while_waiting()` every millisecond or so
    // meanwhile (on this thread). Once only.
    template <class WhileWaiting>
    void wait(WhileWaiting&& while_waiting) {
      using Waiter = std::remove_reference_t<WhileWaiting>;
      Waiting waiting{&while_waiting, [](void* callable) { (*static_cast<Waiter*>(callable))(); }};
      wait_pieces(&waiting);
    }
    void wait() { wait_pieces(nullptr); }

    struct State;

   private:
    friend class WorkerPool;
    explicit Started(std::unique_ptr<State> state);
    void wait_pieces(const Waiting* waiting);
    std::unique_ptr<State> state_;
  };

  // The pieces of for_each_piece(count, body), handed to the pool's threads; returns at once,
  // so that the calling thread can do other work while they run, and never runs a piece itself
  // (even for a count of one). For a calling thread outside the pool, and a pool with threads.
  // `body` must live until the pieces have been waited for.
  template <class Body>
  Started start(size_t count, Body& body) {
    Pieces pieces{&body, [](void* callable, size_t begin, size_t end) {
                    (*static_cast<Body*>(callable))(begin, end);
                  }};
    return start_pieces(count, pieces);
  }

 private:
  void run(size_t count, const Pieces& pieces, const Waiting* waiting);
  Started start_pieces(size_t count, const Pieces& pieces);

  std::unique_ptr<Impl> impl_;
};

// The process-wide pool of `priority`; created with `default_pool_size()` threads if it does
// not exist yet. Thread-safe.
WorkerPool& worker_pool(Priority priority = Priority::Foreground);

// The process-wide pool of `priority`; created with `threads` threads (0: the default size) if
// it does not exist yet, otherwise unchanged. Thread-safe.
WorkerPool& worker_pool_of_size(size_t threads, Priority priority = Priority::Foreground);

// The pool-size request of the hashing exports: creates the process-wide pool of `priority`
// with `n` threads (0: the default size) if it does not exist yet and waits until its threads
// have started; otherwise changes nothing. Reports nothing.
void request_pool_size(size_t n, Priority priority = Priority::Foreground);
// request_pool_size(*concurrency, priority) when the caller gave a concurrency; nothing
// otherwise.
void request_pool_size(std::optional<uint8_t> concurrency,
                       Priority priority = Priority::Foreground);

}  // namespace treesum
