// What a walk hands on: batches of selected files, each batch with a directory held open (the
// files' own directory, or the walk's root), so that whoever takes a file opens it from that
// handle instead of resolving the whole path again.
//
// Paths here are relative to the walk's root (see CwdPrefix in path_key.h, which joins them to
// the root and strips the root off a full path): "" is the root itself, "src/a.ts" a file two
// levels down. Only the glob encoder puts the root's text back in front.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"

namespace treesum {

// Paths end to end in one buffer, each followed by a NUL, so that a batch costs no allocation
// per path and, reused, none at all once grown. Not thread-safe. The PathTexts it hands out are
// valid until the next push or clear.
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

// A directory whose files a batch holds. Immutable once shared; whoever makes it keeps its
// handle open until the last batch (and the walk) let go of it.
struct ListedDirectory {
  // The directory, open; kWorkingDirectory for files that open by their whole text from the
  // process's working directory, among them the two entries that are not found in a listing
  // (a root that is a file, the "<stdin>" of a root of "-"), which open `open_as`.
  NativeHandle handle = kWorkingDirectory;
  // The directory's path from the root: "" for the root, else ending in "/".
  std::string path;
  // How errors name the directory: its walker path and its "/".
  std::string walker_path;
  std::string open_as;
  // How many bytes the batch's texts carry in front of the files' paths from the root: none
  // when they open from `handle`; the root's walker path and its "/" when, without a handle,
  // they open whole from the process's working directory.
  size_t skip = 0;
};

// Files below one directory: their paths from the root, each `directory->path` followed by the
// file's path from that directory. Move-only; not thread-safe.
class FileBatch {
 public:
  FileBatch() = default;
  explicit FileBatch(std::shared_ptr<const ListedDirectory> directory)
      : directory_(std::move(directory)) {}

  // The directory of the files pushed from now on; the batch must be empty.
  void reset(std::shared_ptr<const ListedDirectory> directory) {
    directory_ = std::move(directory);
  }
  const std::shared_ptr<const ListedDirectory>& directory() const { return directory_; }

  // Adds a file by its text: its path from the root, after `directory->skip` other bytes.
  void push(std::string_view text) { paths_.push(text); }
  size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  void clear() { paths_.clear(); }

  // File `i`: its path from the root, and where it opens (errors name the path).
  PathText path(size_t i) const { return paths_[i].tail(directory_->skip); }
  AnchoredPath where(size_t i) const {
    PathText path = paths_[i];
    if (!directory_->open_as.empty()) return AnchoredPath(PathText(directory_->open_as));
    if (directory_->handle == kWorkingDirectory) return AnchoredPath(path);
    AnchoredPath where(directory_->handle, path, directory_->path.size());
    where.directory_name = directory_->walker_path;
    return where;
  }

 private:
  std::shared_ptr<const ListedDirectory> directory_;
  PathBatch paths_;
};

// Where a walk puts the files it selects, batch by batch as it finds them. `take` is called
// from every walker thread at once, each passing its own index below the walk's thread count;
// it must leave `batch` empty (clear() keeps its buffers for the thread's next files, and moving
// it out leaves it empty too), and must not throw. A walker thread may hold a listing's turn
// (fs.h) while it calls `take`.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual void take(FileBatch& batch, size_t thread) = 0;
  // How many files a walker thread gathers before it calls `take`; it hands over fewer before
  // it waits for work, and when it ends.
  virtual size_t batch_size() const = 0;
};

}  // namespace treesum
