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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/concurrent_map.h"
#include "common/result.h"
#include "hasher/digest.h"
#include "hasher/pool.h"

namespace treesum {

// Creates the process-wide pool with `n` threads (0: the default size) if it does not exist yet
// and waits until its threads have started; otherwise changes nothing. Reports nothing.
void request_pool_size(size_t n);

// The full path for a caller's file name: a non-empty name beginning with "/" unchanged, any
// other name appended to `cwd` with one "/" between (none when `cwd` is empty or ends in "/").
std::string full_path(std::string_view cwd, std::string_view name);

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
  // The bytes of `full_path` that key() turns into text: a view into `full_path`.
  std::string_view relative(std::string_view full_path) const;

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

// The first error of a parallel phase; later ones are dropped. Thread-safe.
class FirstError {
 public:
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  void record(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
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

// The parallel phase over `units` (each a full path, or a shard of full paths), on the
// process-wide pool. `item(full_path)` returns Result<std::optional<Value>>: a value goes into
// the result map under path_key(full_path, cwd), nullopt leaves the path out, and an error ends
// the phase (items not yet started are skipped) and is returned. The units are consumed: each
// is released by the thread that worked through it, so the calling thread does not free the
// whole list alone afterwards.
template <class Value, class Unit, class Item>
Result<PlainMap<Value>> run_parallel_phase(std::vector<Unit> units, std::string_view cwd,
                                           Item&& item) {
  // A thread hands its entries over in batches: one lock per shard and batch rather than one
  // hand-off per file, which cost more than the inserts when every thread inserts at once.
  constexpr size_t kBatch = 1024;
  ConcurrentMap<Value> results;
  const CwdPrefix prefix(cwd);
  FirstError failure;
  // The calling thread would only wait; it builds the plain map from what the pool threads
  // have inserted so far instead, so little of that serial work is left when they finish.
  PlainMap<Value> plain = make_plain_map<Value>();
  size_t expected = 0;
  for (const Unit& unit : units) expected += unit_size(unit);
  plain.reserve(expected);
  auto drain = [&] { drain_into(plain, results); };
  worker_pool().for_each_piece(
      units.size(),
      [&](size_t begin, size_t end) {
        std::vector<std::pair<std::string, Value>> batch;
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
            if (batch.size() >= kBatch) results.insert_entries(batch, i);
          });
          units[i] = Unit();
        }
        results.insert_entries(batch, begin);
      },
      drain);
  if (auto error = failure.take()) return std::move(*error);
  drain();
  return plain;
}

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

}  // namespace treesum
