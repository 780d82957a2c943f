// Digests of many files on the process-wide worker pool, collected by path key.
//
// The parallel phase runs one work item per full path on the pool while the calling thread
// waits; each item reads and digests its file outside every lock, and a pool thread hands its
// path keys and digests to the result map in batches, holding one shard's write lock at a time
// for that shard's part of the batch. The calling thread drains the result map into the plain
// map while it waits, and once more when the last work item has returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrent_map.h"
#include "common/result.h"
#include "common/stop.h"
#include "hasher/digest.h"
#include "hasher/pool.h"

namespace treesum {

// Creates the process-wide pool with `n` threads (0: the default size) if it does not exist yet
// and waits until its threads have started; otherwise changes nothing. Reports nothing.
void request_pool_size(size_t n);

// The full path for a caller's file name: a non-empty name beginning with "/" unchanged, any
// other name appended to `cwd` with one "/" between (none when `cwd` is empty or ends in "/").
std::string full_path(std::string_view cwd, std::string_view name);
// full_path of every name, in place.
std::vector<std::string> full_paths(std::string_view cwd, std::vector<std::string> names);

// The result key of `full_path` relative to `cwd`, compared by components; as text with U+FFFD
// for ill-formed UTF-8 and "/" for every backslash. A path outside `cwd` keeps its whole text.
//
// Components: a run of "/" separates them, a leading "/" is a root component, and "." is
// ignored except as the first component of a relative path. When the components of `cwd` are
// the first components of `full_path`, the key is the slice of `full_path` from the first to
// the last component after them that is not "." (empty when there is none): the separators and
// "." components at its ends go, those inside stay as written.
std::string path_key(std::string_view full_path, std::string_view cwd);

// path_key with `cwd` taken apart once, for many paths. Immutable; shareable between threads.
class CwdPrefix {
 public:
  explicit CwdPrefix(std::string_view cwd);
  std::string key(std::string_view full_path) const;

 private:
  std::string cwd_;
  std::vector<std::string_view> components_;  // into cwd_
};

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

// The first error of a parallel phase; later ones are dropped. A stop request counts as a
// failure that every thread sees the same way, and as the error `cancelled_error()` when no
// other came first. Thread-safe.
class FirstError {
 public:
  explicit FirstError(const StopRequest* stop = nullptr) : stop_(stop) {}
  bool failed() const { return failed_.load(std::memory_order_relaxed) || stop_requested(stop_); }
  void record(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    if (!error_ && stop_requested(stop_)) return cancelled_error();
    return std::move(error_);
  }

 private:
  const StopRequest* stop_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::optional<Error> error_;
};

// A work unit: one full path, or a shard of the file set.
inline size_t unit_size(const std::string&) {
  return 1;
}
inline size_t unit_size(const FileSet::Table& paths) {
  return paths.size();
}
inline void for_each_full_path(const std::string& path, auto&& f) {
  f(path);
}
inline void for_each_full_path(const FileSet::Table& paths, auto&& f) {
  for (const auto& entry : paths) f(entry.first);
}

// How a parallel phase shares the pool: `stop` (nullable) ends it like a first error, and
// `priority` is the pool's (Priority::Background for calls that no JavaScript thread waits for).
struct PhaseControl {
  const StopRequest* stop = nullptr;
  Priority priority = Priority::Foreground;
};

// Entries as a pool thread hands them on: path key and value.
template <class Value>
using ResultBatch = std::vector<std::pair<std::string, Value>>;

// Runs `item(full_path)` for every full path of `units` on the process-wide pool (see
// run_parallel_phase) and calls `deliver(batch, unit_index)` on the pool threads with what each
// thread has produced, at most 1024 entries at a time, emptying the batch. Returns the first
// error, or cancelled_error() when the stop was requested; items not yet started are then
// skipped.
template <class Value, class WorkUnit, class Item, class Deliver, class WhileWaiting>
std::optional<Error> for_each_result(std::vector<WorkUnit>& units, std::string_view cwd, Item& item,
                                     Deliver& deliver, WhileWaiting& while_waiting,
                                     PhaseControl control) {
  // A thread hands its entries over in batches: one lock per shard and batch rather than one
  // hand-off per file, which cost more than the inserts when every thread inserts at once.
  constexpr size_t kBatch = 1024;
  const CwdPrefix prefix(cwd);
  FirstError failure(control.stop);
  worker_pool().for_each_piece(
      units.size(),
      [&](size_t begin, size_t end) {
        ResultBatch<Value> batch;
        for (size_t i = begin; i < end; ++i) {
          for_each_full_path(units[i], [&](const std::string& path) {
            if (failure.failed()) return;
            Result<std::optional<Value>> outcome = item(path);
            if (!outcome.ok()) {
              failure.record(std::move(outcome).error());
              return;
            }
            if (!outcome.value()) return;
            batch.emplace_back(prefix.key(path), std::move(*outcome.value()));
            if (batch.size() >= kBatch) deliver(batch, i);
          });
          units[i] = WorkUnit();
        }
        if (!batch.empty()) deliver(batch, begin);
      },
      while_waiting, control.priority);
  return failure.take();
}

// The parallel phase over `units` (each a full path, or a shard of full paths), on the
// process-wide pool. `item(full_path)` returns Result<std::optional<Value>>: a value goes into
// the result map under path_key(full_path, cwd), nullopt leaves the path out, and an error ends
// the phase (items not yet started are skipped) and is returned. The units are consumed: each
// is released by the thread that worked through it, so the calling thread does not free the
// whole list alone afterwards.
template <class Value, class WorkUnit, class Item>
Result<PlainMap<Value>> run_parallel_phase(std::vector<WorkUnit> units, std::string_view cwd,
                                           Item&& item) {
  ConcurrentMap<Value> results;
  // The calling thread would only wait; it builds the plain map from what the pool threads
  // have inserted so far instead, so little of that serial work is left when they finish.
  PlainMap<Value> plain = make_plain_map<Value>();
  size_t expected = 0;
  for (const WorkUnit& unit : units) expected += unit_size(unit);
  plain.reserve(expected);
  auto insert = [&](ResultBatch<Value>& batch, size_t unit) {
    results.insert_entries(batch, unit);
  };
  auto drain = [&] { drain_into(plain, results); };
  if (auto error = for_each_result<Value>(units, cwd, item, insert, drain, PhaseControl{})) {
    return std::move(*error);
  }
  drain();
  return plain;
}

// Takes a batch of entries (it may move them out) on a pool thread, several threads at once.
// Must not throw.
template <class Value>
using DeliverBatch = std::function<void(ResultBatch<Value>& batch)>;

// Digests every file of `files` (consumed, one work unit per shard) on the pool. An unreadable
// file maps to nullopt. Error: file descriptors or memory exhausted persistently
// (GenericFailure, naming the cause and the path).
Result<PlainMap<std::optional<uint64_t>>> hash_file_set_xxh3(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd);
Result<PlainMap<std::optional<GitDigest>>> hash_file_set_git(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd);
// The same over full paths (one work unit each), for `hash`.
Result<PlainMap<std::optional<GitDigest>>> hash_paths_git(std::vector<std::string> full_paths,
                                                          const std::string& cwd);

// The same, handing the entries to `deliver` as they come instead of returning them; errors
// as above, and Cancelled when `stop` was requested.
Result<Unit> stream_file_set_xxh3(std::unique_ptr<FileSet> files, const std::string& cwd,
                                  const DeliverBatch<std::optional<uint64_t>>& deliver,
                                  const StopRequest& stop);
Result<Unit> stream_file_set_git(std::unique_ptr<FileSet> files, const std::string& cwd,
                                 const DeliverBatch<std::optional<GitDigest>>& deliver,
                                 const StopRequest& stop);
Result<Unit> stream_paths_git(std::vector<std::string> full_paths, const std::string& cwd,
                              const DeliverBatch<std::optional<GitDigest>>& deliver,
                              const StopRequest& stop);

// The parallel phase handing its entries to `deliver` as they come (`for_each_result`), in the
// background priority and stopping on `stop`; for calls that no JavaScript thread waits for.
template <class Value, class WorkUnit, class Item>
Result<Unit> stream_parallel_phase(std::vector<WorkUnit> units, std::string_view cwd, Item&& item,
                                   const DeliverBatch<Value>& deliver, const StopRequest& stop) {
  auto hand_on = [&](ResultBatch<Value>& batch, size_t) {
    deliver(batch);
    batch.clear();
  };
  auto nothing = [] {};
  if (auto error = for_each_result<Value>(units, cwd, item, hand_on, nothing,
                                          PhaseControl{&stop, Priority::Background})) {
    return std::move(*error);
  }
  return Unit{};
}

}  // namespace treesum
