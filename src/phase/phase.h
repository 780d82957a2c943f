// The parallel phase: one engine that runs a per-file work step over the files of a source and
// hands each result to a consumer, for every entry point (the synchronous exports collect into
// a result, the promise exports stream to the JavaScript thread, the command gathers rows).
//
// Sources. A walk (WalkSource) or an explicit list of full paths (ListSource). A walk's batches
// are worked while the walk goes on: each walker thread hands the files of a listed directory
// to a queue that the pool's threads drain, so a file is read as soon as its directory has been
// listed. When the queue is full, the walker thread works the batch itself, which bounds the
// batches (and the directory handle they hold) waiting at any time. Of the pool's threads, as
// many drain as the walker threads leave of the pool's size; a pool no larger than the walk
// leaves all the work to the walker threads. A list is worked in chunks
// that the pool's threads take in turn.
//
// Work. `work(const PhaseFile&)` returns Result<std::optional<Value>>: a value goes to the
// consumer, nullopt leaves the file out, an error ends the phase. It gets the directory handle
// and the name (`file.where.dirfd`, `file.where.relative()`) of every file: this is the one
// place where a step that wraps the read (a status query and a lookup before it, say) serves
// all three entry points. It runs on pool and walker threads, many at once, outside every lock.
//
// Consumer. Results go to one of `lanes` lanes, each worked by one thread at a time, so a
// consumer can keep a buffer per lane without locks:
//   void begin(size_t lanes)                               calling thread, before any put
//   void put(size_t lane, const PhaseFile&, Value&&)      the lane's thread
//   void end_lane(size_t lane)                             once per lane, after its last put
//   void while_waiting()  (optional)                       calling thread, every millisecond or
//                                                          so while the pool works
// All but `begin` may throw; the exception becomes the phase's error.
//
// Failure. The first error (the work's, the walk's, an exception on any thread) stops the
// walk and every file not yet started, and is the phase's result; a stop request in
// `PhaseControl::stop` does the same with cancelled_error(). Nothing escapes a thread.
//
// Threads. The calling thread (never a pool thread) runs the walk, whose walker threads it
// starts and joins, then waits (calling while_waiting); it calls nothing else of the consumer,
// except end_lane for the walker lanes of a phase without a pool (`on_walkers`).
// Every thread of the phase has finished before run_phase returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrent_map.h"
#include "common/first_error.h"
#include "common/fs.h"
#include "common/result.h"
#include "common/stop.h"
#include "hasher/pool.h"
#include "phase/batch.h"
#include "phase/path_key.h"

namespace treesum {

// One file as the work gets it.
struct PhaseFile {
  // Where it opens: the handle `where.dirfd` and the name `where.relative()`; errors name
  // `where.full`.
  AnchoredPath where;
  // Its path relative to the root: the bytes of its result key (see path_key.h).
  std::string_view path;
  // Its position in a list source; 0 for a walk.
  size_t index = 0;
};

// How a phase runs: `stop` (nullable) ends it like a first error; `priority` chooses the
// process-wide pool (Priority::Background for calls that no JavaScript thread waits for).
// `on_walkers`: a walk's batches are worked by the walker threads that find them, none by the
// pool, for work that costs less than handing a batch to another thread (glob's, which only
// collects).
struct PhaseControl {
  const StopRequest* stop = nullptr;
  Priority priority = Priority::Foreground;
  bool on_walkers = false;
};

// A walk: `run(sink, stop)` walks on `threads` walker threads and hands every selected file to
// `sink` (see walk.h; NoPatternSet is one of its errors).
struct WalkSource {
  size_t threads = 1;
  std::function<Status(BatchSink& sink, const StopRequest* stop)> run;
};

// Full paths, each one a file (see full_path); results are keyed by the path relative to `cwd`.
// The paths must outlive the phase.
struct ListSource {
  const std::vector<std::string>& full_paths;
  std::string_view cwd;
};

namespace phase_detail {

// The walk's batches on their way to the pool's threads. Thread-safe.
class BatchQueue {
 public:
  explicit BatchQueue(size_t limit) : limit_(limit) {}

  // Takes `batch` (leaving it empty, with its directory) unless `limit` batches are waiting.
  bool push(FileBatch& batch) {
    {
      std::lock_guard lock(mutex_);
      if (batches_.size() >= limit_) return false;
      batches_.push_back(std::move(batch));
      batch = FileBatch(batches_.back().directory());
    }
    ready_.notify_one();
    return true;
  }

  // The oldest waiting batch; false once the queue is closed and empty, or `stop` is true.
  template <class Stop>
  bool pop(FileBatch& batch, Stop&& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop()) return false;
      if (!batches_.empty()) break;
      if (closed_) return false;
      // A stop request is not notified: it is seen within one wait.
      ready_.wait_for(lock, std::chrono::milliseconds(5));
    }
    batch = std::move(batches_.front());
    batches_.pop_front();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FileBatch> batches_;
  bool closed_ = false;
};

template <class Consumer>
void call_while_waiting(Consumer& consumer) {
  if constexpr (requires { consumer.while_waiting(); }) consumer.while_waiting();
}

// One run of the phase; see run_phase.
template <class Value, class Work, class Consumer>
class Run {
 public:
  Run(Work& work, Consumer& consumer, const PhaseControl& control)
      : work_(work),
        consumer_(consumer),
        control_(control),
        halt_(control.stop),
        failure_(control.stop) {}

  Status walk(const WalkSource& source) {
    const size_t walkers = std::max<size_t>(1, source.threads);
    // Work on the walker threads alone touches no pool: glob never creates one.
    if (!control_.on_walkers) pool_ = &worker_pool(control_.priority);
    // As many threads work as the pool has: the walker threads and as many of the pool's as
    // they leave. The walk is the phase's critical path, and its threads would share the
    // processors with every pool thread that reads; a pool no larger than the walk leaves the
    // work to the walker threads.
    const size_t threads = pool_ == nullptr ? 0 : pool_->threads();
    const size_t consumers = threads > walkers ? threads - walkers : 0;
    first_walker_lane_ = consumers;
    consumer_.begin(consumers + walkers);
    // Enough batches waiting that no pool thread runs dry while a walker lists, few enough that
    // their directory handles stay a small share of the descriptors.
    BatchQueue queue(std::min<size_t>(4 * consumers + 16, 256));
    queue_ = &queue;
    Sink sink(*this, consumers == 0 ? nullptr : &queue);
    std::optional<Status> walked;
    auto produce = [&] {
      try {
        walked.emplace(source.run(sink, &halt_));
      } catch (...) {
        fail(error_of_current_exception());
      }
      queue.close();
    };
    if (consumers == 0) {
      produce();
    } else {
      // The pool's threads drain the queue until the walk has ended and the queue is empty,
      // while this thread walks. The walk runs on no pool thread, so a drain that waits for
      // batches waits for threads that nothing on the pool holds up.
      auto drains = [&](size_t begin, size_t end) noexcept {
        for (size_t lane = begin; lane < end; ++lane) drain(lane);
      };
      WorkerPool::Started started = pool_->start(consumers, drains);
      produce();
      started.wait([&]() noexcept { while_waiting(); });
    }
    end_lanes(first_walker_lane_, walkers);
    TRY(failure_.take());
    if (!walked) return cancelled_error();
    return std::move(*walked);
  }

  Result<Unit> list(const ListSource& source) {
    const std::vector<std::string>& paths = source.full_paths;
    pool_ = &worker_pool(control_.priority);
    const size_t threads = std::max<size_t>(1, pool_->threads());
    const size_t chunk = std::clamp<size_t>(paths.size() / (4 * threads), 1, 64);
    const size_t chunks = (paths.size() + chunk - 1) / chunk;
    const size_t lanes = std::max<size_t>(1, std::min(threads, chunks));
    consumer_.begin(lanes);
    const CwdPrefix prefix(source.cwd);
    const DirectoryAnchor anchor{std::string(source.cwd)};
    std::atomic<size_t> next{0};
    auto piece = [&](size_t begin, size_t end) noexcept {
      for (size_t lane = begin; lane < end; ++lane) {
        guarded([&] {
          for (size_t first;
               !failure_.failed() && (first = next.fetch_add(chunk)) < paths.size();) {
            size_t last = std::min(first + chunk, paths.size());
            for (size_t i = first; i < last && !failure_.failed(); ++i) {
              const std::string& full = paths[i];
              std::string_view relative = prefix.relative(full);
              work_one(lane, PhaseFile{anchor.locate(PathText(full), relative), relative, i});
            }
          }
          // Also after a failure: what was worked is handed on.
          consumer_.end_lane(lane);
        });
      }
    };
    auto waiting = [&]() noexcept { while_waiting(); };
    pool_->for_each_piece(lanes, piece, waiting);
    return failure_.take();
  }

 private:
  class Sink final : public BatchSink {
   public:
    Sink(Run& run, BatchQueue* queue) : run_(run), queue_(queue) {}
    void take(FileBatch& batch, size_t thread) override {
      if (queue_ == nullptr || !queue_->push(batch)) {
        run_.guarded([&] { run_.work_batch(batch, run_.first_walker_lane_ + thread); });
        batch.clear();
      }
    }
    // Small, so that the pool's threads get files to read soon after the walk starts; the work
    // on the walker threads collects only and takes larger ones.
    size_t batch_size() const override { return queue_ == nullptr ? 1024 : 64; }

   private:
    Run& run_;
    BatchQueue* queue_;
  };

  void fail(Error error) {
    failure_.record(std::move(error));
    halt_.request();
  }

  template <class Body>
  void guarded(Body&& body) noexcept {
    try {
      body();
    } catch (...) {
      fail(error_of_current_exception());
    }
  }

  void work_one(size_t lane, const PhaseFile& file) {
    Result<std::optional<Value>> outcome = work_(file);
    if (!outcome.ok()) {
      fail(std::move(outcome).error());
      return;
    }
    if (outcome.value()) consumer_.put(lane, file, std::move(*outcome.value()));
  }

  void work_batch(const FileBatch& batch, size_t lane) {
    for (size_t i = 0; i < batch.size() && !failure_.failed(); ++i) {
      work_one(lane, PhaseFile{batch.where(i), batch.path(i).view(), 0});
    }
  }

  void drain(size_t lane) noexcept {
    guarded([&] {
      FileBatch batch;
      while (queue_->pop(batch, [&] { return failure_.failed(); })) {
        work_batch(batch, lane);
        batch = FileBatch();  // lets go of the directory's handle
      }
      consumer_.end_lane(lane);
    });
  }

  // The walker lanes end here, once the walk is over (a walker thread cannot tell its last
  // batch): side by side on the pool, where there is one, since a lane's end can be the
  // consumer's largest step (the command sorts the lane's rows); else on the calling thread.
  void end_lanes(size_t first, size_t count) {
    auto end = [&](size_t begin, size_t stop) noexcept {
      for (size_t lane = first + begin; lane < first + stop; ++lane) {
        guarded([&] { consumer_.end_lane(lane); });
      }
    };
    if (pool_ == nullptr) {
      end(0, count);
      return;
    }
    pool_->for_each_piece(count, end, [&]() noexcept { while_waiting(); });
  }

  void while_waiting() noexcept {
    if (failure_.failed()) return;
    guarded([&] { call_while_waiting(consumer_); });
  }

  Work& work_;
  Consumer& consumer_;
  const PhaseControl control_;
  WorkerPool* pool_ = nullptr;
  StopRequest halt_;  // the walk's: the caller's stop, or the phase's first failure
  FirstError failure_;
  BatchQueue* queue_ = nullptr;
  size_t first_walker_lane_ = 0;
};

}  // namespace phase_detail

// Runs `work` over every file of the walk `source` and hands the results to `consumer` (see
// above). Returns the first error (NoPatternSet: nothing was worked).
template <class Value, class Work, class Consumer>
Status run_phase(const WalkSource& source, Work&& work, Consumer& consumer,
                 const PhaseControl& control = {}) {
  phase_detail::Run<Value, std::remove_reference_t<Work>, Consumer> run(work, consumer, control);
  return run.walk(source);
}

// The same over the files of a list (`control.on_walkers` does not apply).
template <class Value, class Work, class Consumer>
Result<Unit> run_phase(const ListSource& source, Work&& work, Consumer& consumer,
                       const PhaseControl& control = {}) {
  phase_detail::Run<Value, std::remove_reference_t<Work>, Consumer> run(work, consumer, control);
  return run.list(source);
}

// The work step of a phase whose only result is which files there are (glob's).
inline Result<std::optional<NoValue>> listed_only(const PhaseFile&) {
  return std::optional<NoValue>(NoValue{});
}

// Entries as the consumers below hand them on: result key and value.
template <class Value>
using ResultBatch = std::vector<std::pair<std::string, Value>>;

// Moves the entries that `results` holds now into `plain`, shard by shard; an entry whose key
// `plain` has already takes the new value (the inserts into `results` came later).
template <class V>
void drain_into(PlainMap<V>& plain, ConcurrentMap<V>& results) {
  for (size_t i = 0; i < results.shards(); ++i) {
    auto table = results.take_shard(i);
    while (!table.empty()) {
      auto moved = plain.insert(table.extract(table.begin()));
      if (!moved.inserted) moved.position->second = std::move(moved.node.mapped());
    }
  }
}

// Moves every entry into a plain map (with its own random hash key), shard by shard.
template <class V>
PlainMap<V> to_plain_map(ConcurrentMap<V>&& results) {
  PlainMap<V> plain = make_plain_map<V>();
  plain.reserve(results.size());
  drain_into(plain, results);
  return plain;
}

// The consumer that collects a phase's results by key: each lane hands its entries to the
// result map in batches (one lock per shard and batch), and the calling thread moves them into
// the plain map while it waits, so that little of that serial work is left at the end. Of two
// files with one key, either may win.
template <class Value>
class ResultCollector {
 public:
  void begin(size_t lanes) { lanes_ = std::vector<Lane>(lanes); }
  void put(size_t lane, const PhaseFile& file, Value&& value) {
    ResultBatch<Value>& entries = lanes_[lane].entries;
    entries.emplace_back(key_text(file.path), std::move(value));
    if (entries.size() >= kBatch) results_.insert_entries(entries, lane);
  }
  void end_lane(size_t lane) {
    if (!lanes_[lane].entries.empty()) results_.insert_entries(lanes_[lane].entries, lane);
  }
  void while_waiting() { drain_into(plain_, results_); }
  // Once the phase has returned.
  PlainMap<Value> take() {
    drain_into(plain_, results_);
    return std::move(plain_);
  }

 private:
  static constexpr size_t kBatch = 1024;
  struct alignas(64) Lane {
    ResultBatch<Value> entries;
  };
  std::vector<Lane> lanes_;
  ConcurrentMap<Value> results_;
  PlainMap<Value> plain_ = make_plain_map<Value>();
};

// Takes a batch of entries (it may move them out) on a phase's thread, several threads at once.
template <class Value>
using DeliverBatch = std::function<void(ResultBatch<Value>& batch)>;

// The consumer that hands a phase's results on as they come, in batches of at most kBatch.
template <class Value>
class ResultStream {
 public:
  explicit ResultStream(const DeliverBatch<Value>& deliver) : deliver_(deliver) {}
  void begin(size_t lanes) { lanes_ = std::vector<Lane>(lanes); }
  void put(size_t lane, const PhaseFile& file, Value&& value) {
    ResultBatch<Value>& entries = lanes_[lane].entries;
    entries.emplace_back(key_text(file.path), std::move(value));
    if (entries.size() >= kBatch) hand_on(entries);
  }
  void end_lane(size_t lane) {
    if (!lanes_[lane].entries.empty()) hand_on(lanes_[lane].entries);
  }

  static constexpr size_t kBatch = 1024;

 private:
  void hand_on(ResultBatch<Value>& entries) {
    deliver_(entries);
    entries.clear();
  }
  struct alignas(64) Lane {
    ResultBatch<Value> entries;
  };
  const DeliverBatch<Value>& deliver_;
  std::vector<Lane> lanes_;
};

// A phase over `source` collected into a plain map (ResultCollector).
template <class Value, class Source, class Work>
Result<PlainMap<Value>> collect_phase(const Source& source, Work&& work,
                                      const PhaseControl& control = {}) {
  ResultCollector<Value> collector;
  TRY(run_phase<Value>(source, work, collector, control));
  return collector.take();
}

// Calls `body(begin, end)` for pieces covering [0, count) on the foreground pool (see
// WorkerPool::for_each_piece); an exception it throws, or the first error it records in
// `failure`, is the result.
template <class Body>
Status for_each_piece_guarded(size_t count, Body&& body) {
  FirstError failure;
  worker_pool().for_each_piece(count, [&](size_t begin, size_t end) noexcept {
    try {
      body(begin, end, failure);
    } catch (...) {
      failure.record(error_of_current_exception());
    }
  });
  return failure.take();
}

}  // namespace treesum
