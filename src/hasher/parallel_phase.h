// The parallel phase: one work item per full path on the process-wide worker pool, while the
// calling thread waits, with the results collected by path key.
//
// Each item runs outside every lock; a pool thread hands its keys and values to the result map
// in batches, holding one shard's write lock at a time for that shard's part of the batch. The
// calling thread drains the result map into the plain map while it waits, and once more when
// the last item has returned. The first failure (an item's error, or an exception thrown on
// any thread of the phase) stops the items not yet started and is the phase's result: nothing
// escapes a pool thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrent_map.h"
#include "common/first_error.h"
#include "common/fs.h"
#include "common/result.h"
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

// The parallel phase over `units` (each a full path, or a shard of full paths), on the
// process-wide pool. `item(path)` gets each full path as an `AnchoredPath` that resolves from
// `cwd` held open for the call, and returns Result<std::optional<Value>>: a value goes into the
// result map under path_key(full_path, cwd), nullopt leaves the path out, and an error ends the
// phase (items not yet started are skipped) and is returned. The units are consumed: each is
// released by the thread that worked through it, so the calling thread does not free the whole
// list alone afterwards. `item` may throw; the exception becomes the phase's error
// (error_of_current_exception).
template <class Value, class Unit, class Item>
Result<PlainMap<Value>> run_parallel_phase(std::vector<Unit> units, std::string_view cwd,
                                           Item&& item) {
  // A thread hands its entries over in batches: one lock per shard and batch rather than one
  // hand-off per file, which cost more than the inserts when every thread inserts at once.
  constexpr size_t kBatch = 1024;
  ConcurrentMap<Value> results;
  const CwdPrefix prefix(cwd);
  const DirectoryAnchor anchor{std::string(cwd)};
  FirstError failure;
  // The calling thread would only wait; it builds the plain map from what the pool threads
  // have inserted so far instead, so little of that serial work is left when they finish.
  PlainMap<Value> plain = make_plain_map<Value>();
  size_t expected = 0;
  for (const Unit& unit : units) expected += unit_size(unit);
  plain.reserve(expected);
  auto drain = [&]() noexcept {
    if (failure.failed()) return;
    try {
      drain_into(plain, results);
    } catch (...) {
      failure.record(error_of_current_exception());
    }
  };
  auto piece = [&](size_t begin, size_t end) noexcept {
    try {
      std::vector<std::pair<std::string, Value>> batch;
      for (size_t i = begin; i < end; ++i) {
        for_each_full_path(units[i], [&](const std::string& path) {
          if (failure.failed()) return;
          Result<std::optional<Value>> outcome = item(anchor.locate(path));
          if (!outcome.ok()) {
            failure.record(std::move(outcome).error());
            return;
          }
          if (!outcome.value()) return;
          batch.emplace_back(prefix.key(path), std::move(*outcome.value()));
          if (batch.size() >= kBatch) results.insert_entries(batch, i);
        });
        units[i] = Unit();
      }
      results.insert_entries(batch, begin);
    } catch (...) {
      failure.record(error_of_current_exception());
    }
  };
  worker_pool().for_each_piece(units.size(), piece, drain);
  if (auto error = failure.take()) return std::move(*error);
  drain_into(plain, results);
  return plain;
}

}  // namespace treesum
