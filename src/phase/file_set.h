// The file set: the files that one walk selects, as glob returns them. It is the consumer of
// glob's phase (phase.h), which runs on the walker threads: each thread keeps the paths it
// found in a part of its own, so collecting takes no lock. The paths are relative to the root;
// the root's text goes back in front only when the result is encoded (CwdPrefix::join).
//
// A part keeps its paths' bytes in blocks of its own (each path NUL-terminated) and a list of
// (text, length) in the order they came: nothing is allocated per path, and a part is released
// all at once. Each walker path reaches the set once, so nothing needs to be de-duplicated.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent_map.h"
#include "common/fs.h"
#include "phase/path_key.h"

namespace treesum {

struct PhaseFile;

// The paths of one part, owned outright once taken out of the set. Move-only; not thread-safe.
// Iterating yields each path as a PathText into the part's blocks, valid while the part lives
// and is not added to.
class PathList {
 public:
  PathList() = default;
  PathList(PathList&& other) noexcept;
  PathList& operator=(PathList&& other) noexcept;
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Adds `path` and its NUL. Throws std::bad_alloc when memory runs out.
  void add(std::string_view path);

  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  struct Entry {
    const char* text;  // NUL-terminated, in blocks_
    size_t size;
  };

  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // free bytes of the current block
  size_t left_ = 0;
  size_t block_size_ = 0;  // of the current block: grows from 4 KiB to 64 KiB
};

class PathList::Iterator {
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

inline PathList::Iterator PathList::begin() const {
  return Iterator(entries_.data());
}
inline PathList::Iterator PathList::end() const {
  return Iterator(entries_.data() + entries_.size());
}

// The set, for the walk of `cwd`. As a phase consumer: `begin` sizes the parts, `put` adds to
// one part (one thread at a time per part); afterwards the caller owns it alone.
class FileSet {
 public:
  explicit FileSet(std::string_view cwd) : root_(cwd) {}

  void begin(size_t lanes) { parts_.resize(lanes); }
  void put(size_t lane, const PhaseFile& file, NoValue&&);
  void end_lane(size_t) {}

  // How the paths join to the root.
  const CwdPrefix& root() const { return root_; }
  size_t parts() const { return parts_.size(); }
  // Moves part `i` out, leaving it empty.
  PathList take_part(size_t i) { return std::move(parts_[i]); }
  size_t size() const;

 private:
  CwdPrefix root_;
  std::vector<PathList> parts_;
};

}  // namespace treesum
