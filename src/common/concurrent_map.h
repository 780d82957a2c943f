// A hash map from text keys, split into shards that threads insert into concurrently.
//
// Every map has `shard_count()` shards: the smallest power of two that is at least four times the
// number of online processors (4 when that number is unknown), computed once per process. Each
// shard is a hash table behind its own reader-writer lock, held for one insert at a time. Each
// map hashes under its own random key (XXH3 with a random secret), so neither a crafted tree nor
// two runs of the same program see the same layout, and iteration order is unpredictable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/thread.h"

namespace treesum {

// Number of shards of every concurrent map; computed on first use, then fixed for the process.
size_t shard_count();

// XXH3-64 of the bytes under a secret of kSecretSize random bytes. A fifth of SipHash-1-3's
// cost on paths, and the secret, not a seed, is what it mixes into every stripe. Copyable;
// `random()` draws a fresh secret from the operating system's random source. A
// default-constructed hash has an all-zero secret, fit for nothing but being assigned.
class KeyedHash {
 public:
  using is_transparent = void;
  static constexpr size_t kSecretSize = 136;  // XXH3's least secret

  KeyedHash() = default;
  static KeyedHash random();
  size_t operator()(std::string_view bytes) const;

 private:
  alignas(8) unsigned char secret_[kSecretSize] = {};
};

}  // namespace treesum

#if defined(__GLIBCXX__)
// Hashing a path is not free: let the tables keep each key's hash beside it, so that growing a
// table never hashes its keys again and lookups compare hashes before texts.
template <>
struct std::__is_fast_hash<treesum::KeyedHash> : std::false_type {};
#endif

namespace treesum {

// The items of a batch insert grouped by shard, so that each shard is locked once for its share:
// the items of shard s are order[starts[s]], ..., order[starts[s + 1] - 1], each an index into the
// batch, in batch order.
struct ShardGroups {
  std::vector<uint32_t> starts;
  std::vector<uint32_t> order;

  // Calls `insert(s, first, last)` for every shard s that has items, with [first, last) its part
  // of `order`, shard after shard from `first_shard` on, wrapping around: concurrent callers that
  // begin at different shards meet at fewer locks.
  template <class Insert>
  void for_each(size_t first_shard, Insert&& insert) const {
    size_t shards = starts.size() - 1;
    for (size_t k = 0; k < shards; ++k) {
      size_t s = (first_shard + k) & (shards - 1);
      if (starts[s] != starts[s + 1])
        insert(s, order.data() + starts[s], order.data() + starts[s + 1]);
    }
  }
};

// Groups `items` items among `shards` shards (a power of two), where `shard_of(i)` is the shard of
// item i; a counting sort, stable.
template <class ShardOf>
ShardGroups group_by_shard(size_t items, size_t shards, ShardOf&& shard_of) {
  std::vector<uint32_t> shard_of_item(items);
  ShardGroups groups{std::vector<uint32_t>(shards + 1, 0), std::vector<uint32_t>(items)};
  for (size_t i = 0; i < items; ++i) {
    shard_of_item[i] = static_cast<uint32_t>(shard_of(i));
    ++groups.starts[shard_of_item[i] + 1];
  }
  for (size_t s = 0; s < shards; ++s) groups.starts[s + 1] += groups.starts[s];
  std::vector<uint32_t> next(groups.starts.begin(), groups.starts.end() - 1);
  for (size_t i = 0; i < items; ++i) groups.order[next[shard_of_item[i]]++] = uint32_t(i);
  return groups;
}

// The ordinary map that results are drained into before encoding; each has a fresh random key.
template <class V>
using PlainMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;

template <class V>
PlainMap<V> make_plain_map() {
  return PlainMap<V>(0, KeyedHash::random());
}

template <class V>
class ConcurrentMap {
 public:
  using Table = PlainMap<V>;

  ConcurrentMap() : hash_(KeyedHash::random()), count_(shard_count()) {
    shards_ = std::make_unique<Shard[]>(count_);
    for (size_t i = 0; i < count_; ++i) shards_[i].table = Table(0, hash_);
  }
  ConcurrentMap(ConcurrentMap&&) noexcept = default;
  ConcurrentMap& operator=(ConcurrentMap&&) noexcept = default;

  // Adds the entry, or replaces the value of a key already present (the stored key stays).
  // Thread-safe; holds one shard's write lock for the insert only.
  void insert(std::string key, V value) {
    Shard& shard = shards_[shard_of(key)];
    std::unique_lock lock(shard.mutex);
    // One lookup under the lock: the walk's threads contend for shards, so the time a lock is
    // held is what limits them. try_emplace leaves `value` alone when the key is present.
    auto [it, inserted] = shard.table.try_emplace(std::move(key), std::move(value));
    if (!inserted) it->second = std::move(value);
  }

  // Inserts each of `entries` as `insert` does, in their order (of two entries with one key
  // the later wins), and leaves `entries` empty. Thread-safe. The entries are grouped by shard
  // first, so each shard is locked once per call rather than once per entry: when many threads
  // fill one map, the lock hand-offs of single inserts cost more than the inserts.
  // `first_shard` staggers where concurrent callers begin.
  void insert_entries(std::vector<std::pair<std::string, V>>& entries, size_t first_shard = 0) {
    insert_grouped(
        entries, first_shard,
        [](const std::pair<std::string, V>& entry) -> const std::string& { return entry.first; },
        [](Table& table, std::pair<std::string, V>& entry) {
          auto [it, inserted] = table.try_emplace(std::move(entry.first), std::move(entry.second));
          if (!inserted) it->second = std::move(entry.second);
        });
  }

  size_t shards() const { return count_; }

  // Moves shard `i`'s table out under its write lock, leaving it empty.
  Table take_shard(size_t i) {
    std::unique_lock lock(shards_[i].mutex);
    Table taken = std::move(shards_[i].table);
    shards_[i].table = Table(0, hash_);
    return taken;
  }

  // Number of entries; exact only when no insert runs at the same time.
  size_t size() const {
    size_t total = 0;
    for (size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      total += shards_[i].table.size();
    }
    return total;
  }

 private:
  struct alignas(64) Shard {
    mutable SharedMutex mutex;
    Table table;
  };

  // Groups `items` by shard (group_by_shard), then takes each shard's write lock once and calls
  // `place(table, item)` for its share.
  template <class Item, class KeyOf, class Place>
  void insert_grouped(std::vector<Item>& items, size_t first_shard, KeyOf key_of, Place place) {
    ShardGroups groups =
        group_by_shard(items.size(), count_, [&](size_t i) { return shard_of(key_of(items[i])); });
    groups.for_each(first_shard, [&](size_t s, const uint32_t* first, const uint32_t* last) {
      Shard& shard = shards_[s];
      std::unique_lock lock(shard.mutex);
      // Growing once for a batch that at least doubles the table; smaller ones take the
      // table's own amortised growth.
      size_t incoming = static_cast<size_t>(last - first);
      if (incoming > shard.table.size()) shard.table.reserve(shard.table.size() + incoming);
      for (; first != last; ++first) place(shard.table, items[*first]);
    });
    items.clear();
  }

  // The high bits pick the shard; the table uses the low bits of the same hash.
  size_t shard_of(std::string_view key) const {
    uint64_t h = hash_(key);
    return static_cast<size_t>((h >> 32) * 0x9E3779B97F4A7C15ull >> 32) & (count_ - 1);
  }

  KeyedHash hash_;
  size_t count_;
  std::unique_ptr<Shard[]> shards_;
};

// An empty value, for an item whose only result is that it ran.
struct NoValue {};

}  // namespace treesum
