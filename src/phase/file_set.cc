#include "phase/file_set.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "phase/phase.h"

namespace treesum {
namespace {

// A part's first block is small, for the many parts of a small set; blocks then double up to
// kBlock. A path that does not fit the next block gets a block of its own.
constexpr size_t kFirstBlock = size_t{4} << 10;
constexpr size_t kBlock = size_t{64} << 10;

}  // namespace

PathList::PathList(PathList&& other) noexcept
    : entries_(std::move(other.entries_)),
      blocks_(std::move(other.blocks_)),
      next_(std::exchange(other.next_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      block_size_(std::exchange(other.block_size_, 0)) {
  other.entries_.clear();
  other.blocks_.clear();
}

PathList& PathList::operator=(PathList&& other) noexcept {
  if (this != &other) {
    PathList taken(std::move(other));
    std::swap(entries_, taken.entries_);
    std::swap(blocks_, taken.blocks_);
    std::swap(next_, taken.next_);
    std::swap(left_, taken.left_);
    std::swap(block_size_, taken.block_size_);
  }
  return *this;
}

void PathList::add(std::string_view path) {
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<size_t>(64, 2 * size()));
  size_t need = path.size() + 1;
  char* text;
  if (need > left_) {
    size_t grown = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kBlock);
    if (need > grown) {
      // The current block keeps its room for the paths that follow.
      auto own = std::make_unique_for_overwrite<char[]>(need);
      text = own.get();
      blocks_.push_back(std::move(own));
      std::memcpy(text, path.data(), path.size());
      text[path.size()] = '\0';
      entries_.push_back(Entry{text, path.size()});
      return;
    }
    auto block = std::make_unique_for_overwrite<char[]>(grown);
    next_ = block.get();
    blocks_.push_back(std::move(block));
    left_ = block_size_ = grown;
  }
  text = next_;
  std::memcpy(text, path.data(), path.size());
  text[path.size()] = '\0';
  next_ += need;
  left_ -= need;
  entries_.push_back(Entry{text, path.size()});
}

void FileSet::put(size_t lane, const PhaseFile& file, NoValue&&) {
  parts_[lane].add(file.path);
}

size_t FileSet::size() const {
  size_t total = 0;
  for (const PathList& part : parts_) total += part.size();
  return total;
}

}  // namespace treesum
