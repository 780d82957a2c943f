#include "common/file_set.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace treesum {
namespace {

// A shard's first block is small, for the many shards of a small set; blocks then double up to
// kBlock. A path that does not fit the next block gets a block of its own.
constexpr size_t kFirstBlock = size_t{4} << 10;
constexpr size_t kBlock = size_t{64} << 10;
constexpr size_t kFirstSlots = 16;

}  // namespace

PathShard::PathShard(PathShard&& other) noexcept
    : entries_(std::move(other.entries_)),
      slots_(std::move(other.slots_)),
      blocks_(std::move(other.blocks_)),
      next_(std::exchange(other.next_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      block_size_(std::exchange(other.block_size_, 0)) {
  other.entries_.clear();
  other.slots_.clear();
  other.blocks_.clear();
}

PathShard& PathShard::operator=(PathShard&& other) noexcept {
  if (this != &other) {
    PathShard taken(std::move(other));
    std::swap(entries_, taken.entries_);
    std::swap(slots_, taken.slots_);
    std::swap(blocks_, taken.blocks_);
    std::swap(next_, taken.next_);
    std::swap(left_, taken.left_);
    std::swap(block_size_, taken.block_size_);
  }
  return *this;
}

void PathShard::reserve(size_t more) {
  size_t wanted = entries_.size() + more;
  // Never less than doubling: a reserve per batch of exactly what it needs would copy the list
  // once per batch.
  if (wanted > entries_.capacity()) entries_.reserve(std::max(wanted, 2 * entries_.capacity()));
  if (wanted * 2 > slots_.size()) {
    size_t capacity = std::max(kFirstSlots, slots_.size());
    while (wanted * 2 > capacity) capacity *= 2;
    rehash(capacity);
  }
}

void PathShard::rehash(size_t capacity) {
  std::vector<uint64_t> slots(capacity, 0);
  size_t mask = capacity - 1;
  for (uint64_t slot : slots_) {
    if (slot == 0) continue;
    size_t i = static_cast<size_t>(slot >> 32) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_ = std::move(slots);
}

const char* PathShard::store(std::string_view path) {
  size_t need = path.size() + 1;
  if (need > left_) {
    size_t grown = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kBlock);
    if (need > grown) {
      // The current block keeps its room for the paths that follow.
      auto own = std::make_unique_for_overwrite<char[]>(need);
      char* text = own.get();
      blocks_.push_back(std::move(own));
      std::memcpy(text, path.data(), path.size());
      text[path.size()] = '\0';
      return text;
    }
    auto block = std::make_unique_for_overwrite<char[]>(grown);
    next_ = block.get();
    blocks_.push_back(std::move(block));
    left_ = block_size_ = grown;
  }
  char* text = next_;
  std::memcpy(text, path.data(), path.size());
  text[path.size()] = '\0';
  next_ += need;
  left_ -= need;
  return text;
}

bool PathShard::add(uint64_t hash, std::string_view path) {
  if ((entries_.size() + 1) * 2 > slots_.size()) reserve(1);
  const auto tag = static_cast<uint32_t>(hash);
  size_t mask = slots_.size() - 1;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) {
      // The list's position + 1 fits the slot's low half: a shard would need 2^32 paths, far
      // more than memory holds, to overflow it.
      Entry entry{store(path), path.size()};
      entries_.push_back(entry);
      slots_[i] = uint64_t{tag} << 32 | entries_.size();
      return true;
    }
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    const Entry& present = entries_[static_cast<uint32_t>(slot) - 1];
    if (present.size == path.size() && std::memcmp(present.text, path.data(), path.size()) == 0) {
      return false;
    }
  }
}

FileSet::FileSet()
    : hash_(KeyedHash::random()),
      count_(shard_count()),
      shards_(std::make_unique<Shard[]>(count_)) {}

void FileSet::insert(std::string_view path) {
  uint64_t hash = hash_(path);
  Shard& shard = shards_[shard_of(hash)];
  std::unique_lock lock(shard.mutex);
  shard.paths.add(hash, path);
}

void FileSet::insert_batch(PathBatch& paths, size_t first_shard) {
  std::vector<uint64_t> hashes(paths.size());
  ShardGroups groups = group_by_shard(paths.size(), count_, [&](size_t i) {
    hashes[i] = hash_(paths[i].view());
    return shard_of(hashes[i]);
  });
  groups.for_each(first_shard, [&](size_t s, const uint32_t* first, const uint32_t* last) {
    Shard& shard = shards_[s];
    std::unique_lock lock(shard.mutex);
    shard.paths.reserve(static_cast<size_t>(last - first));
    for (; first != last; ++first) shard.paths.add(hashes[*first], paths[*first].view());
  });
  paths.clear();
}

PathShard FileSet::take_shard(size_t i) {
  std::unique_lock lock(shards_[i].mutex);
  return std::move(shards_[i].paths);
}

size_t FileSet::size() const {
  size_t total = 0;
  for (size_t i = 0; i < count_; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    total += shards_[i].paths.size();
  }
  return total;
}

}  // namespace treesum
