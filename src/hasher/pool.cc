#include "hasher/pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fs.h"
#include "common/thread.h"

namespace treesum {
namespace {

// ASCII digits only, at least one, no sign and no white space; nullopt beyond size_t.
std::optional<size_t> parse_decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  size_t value = 0;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

size_t pool_size_from(const char* num_threads, const char* num_cpus, long online) {
  size_t processors = std::min(online > 0 ? static_cast<size_t>(online) : 1, kMaxDefaultPoolSize);
  if (auto threads = parse_decimal(num_threads)) {
    return *threads == 0 ? processors : std::min(*threads, kMaxDefaultPoolSize);
  }
  if (auto cpus = parse_decimal(num_cpus); cpus && *cpus > 0) {
    return std::min(*cpus, kMaxDefaultPoolSize);
  }
  return processors;
}

size_t default_pool_size() {
  std::optional<std::string> threads = environment_variable("TREESUM_NUM_THREADS");
  std::optional<std::string> cpus = environment_variable("TREESUM_NUM_CPUS");
  return pool_size_from(threads ? threads->c_str() : nullptr, cpus ? cpus->c_str() : nullptr,
                        static_cast<long>(online_processors()));
}

struct Worker;

// A piece of work that some thread runs once. It lives on the stack of the thread that made it,
// which waits for `done` (or, for work from outside the pool, for `finish`) before it returns.
struct Job {
  virtual void execute(Worker* runner) = 0;
  Worker* owner = nullptr;  // the worker whose deque it was pushed to; nullptr from outside
  std::atomic<bool> done{false};

 protected:
  ~Job() = default;
};

struct Worker {
  WorkerPool::Impl* pool = nullptr;
  size_t index = 0;
  ThreadHandle thread{};
  std::mutex mutex;       // guards `jobs`
  std::deque<Job*> jobs;  // the owner pushes and pops at the back, thieves take the front
};

thread_local Worker* current_worker = nullptr;

struct WorkerPool::Impl {
  // Fixed once `ready` is set; the threads read it only after that.
  std::vector<std::unique_ptr<Worker>> workers;

  bool background = false;  // fixed before the threads start

  std::mutex mutex;  // guards `injected`, `started`, `ready`, `stopping`
  std::condition_variable wake;
  std::condition_variable started_changed;
  std::deque<Job*> injected;  // work from threads outside the pool
  // Whether `injected` holds work: read without `mutex` before every search, so that a
  // thread with work of its own does not take the lock for a queue that is nearly always empty.
  std::atomic<size_t> injected_count{0};
  size_t started = 0;
  bool ready = false;
  bool stopping = false;
  // Bumped, under `mutex`, whenever work is pushed and whenever stolen work completes. A thread
  // reads it before it looks for work and sleeps only if it is unchanged, so no wake-up is lost
  // between a fruitless search and the wait.
  std::atomic<uint64_t> generation{0};

  size_t thread_count() const { return workers.size(); }

  void signal(bool everyone) {
    {
      std::lock_guard lock(mutex);
      generation.fetch_add(1);
    }
    if (everyone) {
      wake.notify_all();
    } else {
      wake.notify_one();
    }
  }

  void push(Worker* self, Job* job) {
    {
      std::lock_guard lock(self->mutex);
      self->jobs.push_back(job);
    }
    signal(false);
  }

  // Takes `job` back if no thread has stolen it.
  bool take_back(Worker* self, Job* job) {
    std::lock_guard lock(self->mutex);
    if (self->jobs.empty() || self->jobs.back() != job) return false;
    self->jobs.pop_back();
    return true;
  }

  Job* take_injected() {
    std::lock_guard lock(mutex);
    if (injected.empty()) return nullptr;
    Job* job = injected.front();
    injected.pop_front();
    injected_count.fetch_sub(1, std::memory_order_relaxed);
    return job;
  }

  // Work from outside first (see run_injected), then the newest of this thread's own, then the
  // oldest of another thread's.
  Job* find_job(Worker* self) {
    if (injected_count.load(std::memory_order_relaxed) > 0) {
      if (Job* job = take_injected()) return job;
    }
    {
      std::lock_guard lock(self->mutex);
      if (!self->jobs.empty()) {
        Job* job = self->jobs.back();
        self->jobs.pop_back();
        return job;
      }
    }
    size_t n = workers.size();
    for (size_t k = 1; k < n; ++k) {
      Worker* victim = workers[(self->index + k) % n].get();
      std::lock_guard lock(victim->mutex);
      if (!victim->jobs.empty()) {
        Job* job = victim->jobs.front();
        victim->jobs.pop_front();
        return job;
      }
    }
    return nullptr;
  }

  // Runs other work until `job` is done.
  void wait_for(Worker* self, const Job& job) {
    while (!job.done.load(std::memory_order_acquire)) {
      uint64_t seen = generation.load();
      if (Job* other = find_job(self)) {
        other->execute(self);
        continue;
      }
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] {
        return generation.load() != seen || job.done.load(std::memory_order_acquire);
      });
    }
  }

  void complete(Job* job, Worker* runner) {
    bool stolen = runner != job->owner;
    job->done.store(true, std::memory_order_release);
    // Nothing of the job may be touched from here on: its owner may already have returned.
    if (stolen) signal(true);
  }

  void split(Worker* self, const Pieces& pieces, size_t begin, size_t end, size_t splits,
             bool migrated);

  // Runs the work waiting outside the pool before this thread's next piece: a thread works
  // through the rest of its own range without looking for work elsewhere, so this is where a
  // call made while others keep every thread busy gets its turn, after one piece.
  void run_injected(Worker* self) {
    while (injected_count.load(std::memory_order_relaxed) > 0) {
      Job* job = take_injected();
      if (job == nullptr) return;
      job->execute(self);
    }
  }

  void worker_main(Worker* self) {
    current_worker = self;
    {
      std::unique_lock lock(mutex);
      ++started;
      started_changed.notify_all();
      started_changed.wait(lock, [&] { return ready; });
    }
    for (;;) {
      uint64_t seen = generation.load();
      if (Job* job = find_job(self)) {
        job->execute(self);
        continue;
      }
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return stopping || generation.load() != seen; });
      if (stopping) return;
    }
  }
};

namespace {

// The second half of a split, offered to thieves while the first half runs.
struct RangeJob final : Job {
  WorkerPool::Impl* pool;
  const WorkerPool::Pieces* pieces;
  size_t begin, end, splits;

  RangeJob(WorkerPool::Impl* p, const WorkerPool::Pieces* ps, size_t b, size_t e, size_t s)
      : pool(p), pieces(ps), begin(b), end(e), splits(s) {}

  void execute(Worker* runner) override {
    pool->split(runner, *pieces, begin, end, splits, runner != owner);
    pool->complete(this, runner);
  }
};

// The whole range, handed in by a thread outside the pool, which blocks on `finished`.
struct RootJob final : Job {
  WorkerPool::Impl* pool;
  const WorkerPool::Pieces* pieces;
  size_t count;
  size_t splits;
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;

  RootJob(WorkerPool::Impl* p, const WorkerPool::Pieces* ps, size_t c, size_t s)
      : pool(p), pieces(ps), count(c), splits(s) {}

  void execute(Worker* runner) override {
    pool->split(runner, *pieces, 0, count, splits, false);
    // Notified under the lock: the waiting thread destroys this job as soon as it sees
    // `finished`, so the notification must not come after the unlock.
    std::lock_guard lock(mutex);
    finished = true;
    finished_changed.notify_one();
  }

  // Returns once the job has finished, calling `waiting` (nullable) every millisecond or so
  // until then, with the lock not held.
  void wait(const WorkerPool::Waiting* waiting) {
    std::unique_lock lock(mutex);
    if (waiting == nullptr) {
      finished_changed.wait(lock, [&] { return finished; });
      return;
    }
    while (
        !finished_changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return finished; })) {
      lock.unlock();
      waiting->call(waiting->callable);
      lock.lock();
    }
  }
};

void* worker_trampoline(void* worker) {
  auto* self = static_cast<Worker*>(worker);
  self->pool->worker_main(self);
  return nullptr;
}

}  // namespace

// Adaptive halving: `splits` starts at the thread count and halves with each split, so an
// undisturbed range ends in about one piece per thread; a piece that a thief took shows that
// threads are idle, so it gets a budget of at least the thread count again.
void WorkerPool::Impl::split(Worker* self, const Pieces& pieces, size_t begin, size_t end,
                             size_t splits, bool migrated) {
  size_t length = end - begin;
  bool halve = length >= 2 && (migrated || splits > 0);
  if (!halve) {
    run_injected(self);
    pieces.call(pieces.callable, begin, end);
    return;
  }
  size_t next = migrated ? std::max(splits / 2, thread_count()) : splits / 2;
  size_t middle = begin + length / 2;
  RangeJob second(this, &pieces, middle, end, next);
  second.owner = self;
  // Offering the second half allocates; without memory for that, both halves run here.
  try {
    push(self, &second);
  } catch (...) {
    split(self, pieces, begin, middle, next, false);
    split(self, pieces, middle, end, next, false);
    return;
  }
  split(self, pieces, begin, middle, next, false);
  if (take_back(self, &second)) {
    split(self, pieces, middle, end, next, false);
    return;
  }
  wait_for(self, second);
}

WorkerPool::WorkerPool(size_t threads, Priority priority) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.background = priority == Priority::Background;
  impl.workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->pool = &impl;
    worker->index = i;
    impl.workers.push_back(std::move(worker));
  }
  size_t created = 0;
  for (; created < threads; ++created) {
    Worker* worker = impl.workers[created].get();
    if (!start_thread(&worker->thread, "treesum-pool", priority, worker_trampoline, worker)) break;
  }
  std::unique_lock lock(impl.mutex);
  impl.workers.resize(created);
  impl.started_changed.wait(lock, [&] { return impl.started == created; });
  impl.ready = true;
  impl.started_changed.notify_all();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  for (auto& worker : impl_->workers) join_thread(worker->thread);
}

size_t WorkerPool::threads() const {
  return impl_->thread_count();
}

void WorkerPool::run(size_t count, const Pieces& pieces, const Waiting* waiting) {
  if (count == 0) return;
  Impl& impl = *impl_;
  if (count < 2 || impl.thread_count() == 0) {
    pieces.call(pieces.callable, 0, count);
    return;
  }
  if (current_worker != nullptr && current_worker->pool == &impl) {
    impl.split(current_worker, pieces, 0, count, impl.thread_count(), false);
    return;
  }
  RootJob root(&impl, &pieces, count, impl.thread_count());
  {
    std::lock_guard lock(impl.mutex);
    impl.injected.push_back(&root);
    impl.injected_count.fetch_add(1, std::memory_order_relaxed);
    impl.generation.fetch_add(1);
  }
  impl.wake.notify_one();
  root.wait(waiting);
}

struct WorkerPool::Started::State {
  Impl* pool;
  Pieces pieces;
  std::optional<RootJob> root;
  bool waited = false;
};

WorkerPool::Started::Started(std::unique_ptr<State> state) : state_(std::move(state)) {}
WorkerPool::Started::Started(Started&& other) noexcept = default;
WorkerPool::Started::~Started() {
  if (state_ != nullptr) wait_pieces(nullptr);
}

void WorkerPool::Started::wait_pieces(const Waiting* waiting) {
  if (state_ == nullptr || state_->waited || !state_->root) return;
  state_->waited = true;
  state_->root->wait(waiting);
}

WorkerPool::Started WorkerPool::start_pieces(size_t count, const Pieces& pieces) {
  Impl& impl = *impl_;
  auto state = std::make_unique<Started::State>();
  state->pool = &impl;
  state->pieces = pieces;
  if (count == 0) return Started(std::move(state));
  state->root.emplace(&impl, &state->pieces, count, impl.thread_count());
  {
    std::lock_guard lock(impl.mutex);
    impl.injected.push_back(&*state->root);
    impl.injected_count.fetch_add(1, std::memory_order_relaxed);
    impl.generation.fetch_add(1);
  }
  impl.wake.notify_one();
  return Started(std::move(state));
}

namespace {

// The process-wide pools, one per Priority: each created once, never destroyed, so that its
// threads can never see it go away while the process ends around them.
std::atomic<WorkerPool*> process_pools[2] = {nullptr, nullptr};
std::mutex process_pool_mutex;

}  // namespace

WorkerPool& worker_pool_of_size(size_t threads, Priority priority) {
  std::atomic<WorkerPool*>& slot = process_pools[priority == Priority::Background ? 1 : 0];
  if (WorkerPool* pool = slot.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(process_pool_mutex);
  if (WorkerPool* pool = slot.load(std::memory_order_relaxed)) return *pool;
  auto* pool = new WorkerPool(threads == 0 ? default_pool_size() : threads, priority);
  slot.store(pool, std::memory_order_release);
  return *pool;
}

WorkerPool& worker_pool(Priority priority) {
  return worker_pool_of_size(0, priority);
}

void request_pool_size(size_t n, Priority priority) {
  worker_pool_of_size(n, priority);
}

void request_pool_size(std::optional<uint8_t> concurrency, Priority priority) {
  if (concurrency) request_pool_size(size_t{*concurrency}, priority);
}

}  // namespace treesum
