// The parallel phase: one work item per full path on the process-wide worker pool, with the
// results collected by path key while the calling thread waits, or handed on as they come.
//
// Each item runs outside every lock; a pool thread hands its keys and values to the result map
// in batches, holding one shard's write lock at a time for that shard's part of the batch. The
// calling thread drains the result map into the plain map while it waits, and once more when
// the last item has returned. The first failure (an item's error, or an exception thrown on
// any thread of the phase) stops the items not yet started and is the phase's result: nothing
// escapes a pool thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrent_map.h"
#include "common/file_set.h"
#include "common/first_error.h"
#include "common/fs.h"
#include "common/result.h"
#include "common/stop.h"
#include "hasher/path_key.h"
#include "hasher/pool.h"

namespace treesum {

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

// A work unit: one full path, or a shard of the file set; its paths go to `f` as PathTexts.
inline size_t unit_size(const std::string&) {
  return 1;
}
inline size_t unit_size(const PathShard& paths) {
  return paths.size();
}
inline void for_each_full_path(const std::string& path, auto&& f) {
  f(PathText(path));
}
inline void for_each_full_path(const PathShard& paths, auto&& f) {
  for (PathText path : paths) f(path);
}

// How a parallel phase runs: `stop` (nullable) ends it like a first error, and `priority`
// chooses the process-wide pool (Priority::Background for calls that no JavaScript thread
// waits for).
struct PhaseControl {
  const StopRequest* stop = nullptr;
  Priority priority = Priority::Foreground;
};

// Entries as a pool thread hands them on: path key and value.
template <class Value>
using ResultBatch = std::vector<std::pair<std::string, Value>>;

// The work of a parallel phase over `units` (each a full path, or a shard of full paths), on
// the process-wide pool of `control.priority`. `item(path)` gets each full path as an
// `AnchoredPath` that resolves from `cwd` held open for the call, and returns
// Result<std::optional<Value>>: a value is handed on under path_key(full_path, cwd), nullopt leaves
// the path out, and an error ends the phase (items not yet started are skipped). Each pool thread
// calls `deliver(batch, unit)` with what it has produced, at most 1024 entries at a time; `deliver`
// empties the batch. The calling thread calls `while_waiting()` as the pool's for_each_piece says.
// The units are consumed: each is released by the thread that worked through it, so the calling
// thread does not free the whole list alone afterwards. `item`, `deliver` and `while_waiting` may
// throw: the exception becomes the phase's error (error_of_current_exception). Returns the first
// error, or cancelled_error() when `control.stop` was requested.
template <class Value, class Unit, class Item, class Deliver, class WhileWaiting>
std::optional<Error> for_each_result(std::vector<Unit>& units, std::string_view cwd, Item& item,
                                     Deliver& deliver, WhileWaiting& while_waiting,
                                     PhaseControl control) {
  // A thread hands its entries over in batches: one lock per shard and batch rather than one
  // hand-off per file, which cost more than the inserts when every thread inserts at once.
  constexpr size_t kBatch = 1024;
  const CwdPrefix prefix(cwd);
  const DirectoryAnchor anchor{std::string(cwd)};
  FirstError failure(control.stop);
  auto waiting = [&]() noexcept {
    if (failure.failed()) return;
    try {
      while_waiting();
    } catch (...) {
      failure.record(error_of_current_exception());
    }
  };
  auto piece = [&](size_t begin, size_t end) noexcept {
    try {
      ResultBatch<Value> batch;
      for (size_t i = begin; i < end; ++i) {
        for_each_full_path(units[i], [&](PathText path) {
          if (failure.failed()) return;
          Result<std::optional<Value>> outcome = item(anchor.locate(path));
          if (!outcome.ok()) {
            failure.record(std::move(outcome).error());
            return;
          }
          if (!outcome.value()) return;
          batch.emplace_back(prefix.key(path.view()), std::move(*outcome.value()));
          if (batch.size() >= kBatch) deliver(batch, i);
        });
        units[i] = Unit();
      }
      if (!batch.empty()) deliver(batch, begin);
    } catch (...) {
      failure.record(error_of_current_exception());
    }
  };
  worker_pool(control.priority).for_each_piece(units.size(), piece, waiting);
  return failure.take();
}

// The parallel phase collected into a plain map: for_each_result into the result map, which
// the calling thread drains while it waits, and once more when the last item has returned.
template <class Value, class Unit, class Item>
Result<PlainMap<Value>> run_parallel_phase(std::vector<Unit> units, std::string_view cwd,
                                           Item&& item) {
  ConcurrentMap<Value> results;
  // The calling thread would only wait; it builds the plain map from what the pool threads
  // have inserted so far instead, so little of that serial work is left when they finish.
  PlainMap<Value> plain = make_plain_map<Value>();
  size_t expected = 0;
  for (const Unit& unit : units) expected += unit_size(unit);
  plain.reserve(expected);
  auto insert = [&](ResultBatch<Value>& batch, size_t unit) {
    results.insert_entries(batch, unit);
  };
  auto drain = [&] { drain_into(plain, results); };
  if (auto error = for_each_result<Value>(units, cwd, item, insert, drain, PhaseControl{})) {
    return std::move(*error);
  }
  drain_into(plain, results);
  return plain;
}

// Takes a batch of entries (it may move them out) on a pool thread, several threads at once.
template <class Value>
using DeliverBatch = std::function<void(ResultBatch<Value>& batch)>;

// The parallel phase handing its entries to `deliver` as they come (for_each_result), on the
// background pool and stopping on `stop`: for calls that no JavaScript thread waits for.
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
