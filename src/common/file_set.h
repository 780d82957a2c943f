// The file set: the walker paths that one walk collects, each once, split into shards that the
// walk's threads fill at once and that the parallel phase takes as its work units.
//
// Layout. A shard keeps its paths' bytes in blocks of its own (each path NUL-terminated, since
// the opens need C strings), a list of (text, length) in the order the paths came, and a flat
// open-addressing index of (hash tag, list position). Nothing is allocated per path: a path
// costs its bytes, one list entry and an index slot, and a shard is released all at once.
//
// Hashing. Every path is hashed once, under the set's own random key (KeyedHash): the high half
// of the hash picks the shard, the low half is the tag that places the path in the shard's index
// and is compared before any bytes. Growing an index moves tags and positions only. So neither a
// crafted tree nor two calls see the same layout, and the iteration order is unpredictable.
//
// There are shard_count() shards, as in every concurrent map of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent_map.h"
#include "common/fs.h"
#include "common/thread.h"

namespace treesum {

// Paths as a walker thread gathers them: their bytes end to end in one buffer, each followed by
// a NUL, so that a batch costs no allocation per path and, reused, none at all once grown. Not
// thread-safe. The PathTexts it hands out are valid until the next push or clear.
class PathBatch {
 public:
  void push(std::string_view path) {
    bytes_.append(path);
    bytes_.push_back('\0');
    ends_.push_back(bytes_.size() - 1);
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  PathText operator[](size_t i) const {
    size_t begin = i == 0 ? 0 : ends_[i - 1] + 1;
    return PathText::terminated(bytes_.data() + begin, ends_[i] - begin);
  }
  // Empties the batch and keeps its buffers for the next paths.
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;  // where each path's NUL is
};

// The paths of one shard, owned outright once taken out of the set. Move-only; not thread-safe
// (the set guards a shard inside it with the shard's lock). Iterating yields each path as a
// PathText into the shard's blocks, valid while the shard lives and is not added to.
class PathShard {
 public:
  PathShard() = default;
  PathShard(PathShard&& other) noexcept;
  PathShard& operator=(PathShard&& other) noexcept;
  PathShard(const PathShard&) = delete;
  PathShard& operator=(const PathShard&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class FileSet;
  struct Entry {
    const char* text;  // NUL-terminated, in blocks_
    size_t size;
  };

  // Adds `path` with hash `hash` unless it is present; true when added. Throws std::bad_alloc
  // when memory runs out, leaving the shard as it was but for unused block bytes.
  bool add(uint64_t hash, std::string_view path);
  // Room for `more` further paths in the list and the index, so that a batch grows them once.
  void reserve(size_t more);
  void rehash(size_t capacity);
  // `path` and its NUL copied into the current block, or into a new one.
  const char* store(std::string_view path);

  std::vector<Entry> entries_;
  // 0 for a free slot; else the path's tag in the high 32 bits and its list position + 1 in the
  // low 32. Linear probing from tag & (size - 1); at most half full.
  std::vector<uint64_t> slots_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // free bytes of the current block
  size_t left_ = 0;
  size_t block_size_ = 0;  // of the current block: grows from 4 KiB to 64 KiB
};

class PathShard::Iterator {
 public:
  explicit Iterator(const Entry* at) : at_(at) {}
  PathText operator*() const { return PathText::terminated(at_->text, at_->size); }
  Iterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator==(const Iterator& other) const = default;

 private:
  const Entry* at_;
};

inline PathShard::Iterator PathShard::begin() const {
  return Iterator(entries_.data());
}
inline PathShard::Iterator PathShard::end() const {
  return Iterator(entries_.data() + entries_.size());
}

// The set: shard_count() PathShards, each behind its own reader-writer lock. Inserts may come
// from any number of threads at once; each holds one shard's write lock at a time, for that
// shard's share of its paths only. Throws std::bad_alloc when memory runs out (the walker
// threads turn that into the walk's error).
class FileSet {
 public:
  FileSet();
  FileSet(FileSet&&) noexcept = default;
  FileSet& operator=(FileSet&&) noexcept = default;

  size_t shards() const { return count_; }

  // Adds `path` unless it is present. Thread-safe.
  void insert(std::string_view path);
  // Adds each of `paths` that is not present, and leaves `paths` empty. Thread-safe. The paths
  // are hashed outside every lock and grouped by shard, so each shard is locked once per call
  // rather than once per path: when many threads fill one set, the lock hand-offs of single
  // inserts cost more than the inserts. `first_shard` staggers where concurrent callers begin.
  void insert_batch(PathBatch& paths, size_t first_shard = 0);

  // Moves shard `i` out under its write lock, leaving it empty.
  PathShard take_shard(size_t i);

  // Number of paths; exact only when no insert runs at the same time.
  size_t size() const;

 private:
  struct alignas(64) Shard {
    mutable SharedMutex mutex;
    PathShard paths;
  };

  // The high half of the hash picks the shard; the shard's index uses the low half.
  size_t shard_of(uint64_t hash) const {
    return static_cast<size_t>((hash >> 32) * 0x9E3779B97F4A7C15ull >> 32) & (count_ - 1);
  }

  KeyedHash hash_;
  size_t count_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace treesum
