// The file-system layer: descriptors, opens and status queries, shared by the walk, the ignore
// files, the digests and `stat`.
//
// Paths. Every path is resolved relative to a directory descriptor (`AT_FDCWD`: the process's
// working directory; an absolute path ignores it). A path holding a NUL byte names nothing and
// fails with ENOENT: the system call would see only the text before the NUL, another file. A
// path too long for one system call (PATH_MAX or more) is resolved in pieces: its leading
// components are opened as handles (O_PATH) in runs shorter than PATH_MAX, each relative to the
// one before, and the rest relative to the last; so every file the walk can list can be opened.
//
// Shortage. Running out of descriptors (EMFILE, ENFILE) or of kernel memory (ENOMEM) says
// nothing about the file. The calls here report it (`Outcome::shortage()`) and never wait on it
// themselves, because the remedy belongs to the operation: it closes what it holds and asks its
// `OpenTurn` to wait, which lets fewer operations open at once, down to one, before the call
// fails (`exhaustion_error`). EINTR is retried everywhere.
//
// Every function may be called from any number of threads at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace treesum {

// An owned descriptor, closed when it goes. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Not retried on EINTR: Linux has released the descriptor by then, and a second close could
  // hit a descriptor another thread just opened.
  void reset();

 private:
  int fd_ = -1;
};

// Whether `err` (an errno value) means a shortage of the process or the system rather than a
// property of the file: EMFILE, ENFILE, ENOMEM.
bool is_exhaustion(int err);

// Failure (OutOfMemory for ENOMEM) naming the shortage and the path, e.g.
// "too many open files in the process (EMFILE) while opening '/repo/a.txt'".
Error exhaustion_error(int err, std::string_view operation, std::string_view path);

// The result of one file-system call: a value, or the errno that stopped it.
template <class T>
struct Outcome {
  std::optional<T> value;
  int error = 0;

  Outcome(T v) : value(std::move(v)) {}
  static Outcome failure(int err) {
    Outcome outcome;
    outcome.error = err;
    return outcome;
  }
  bool ok() const { return value.has_value(); }
  // Failed for want of descriptors or memory: the file may well be there.
  bool shortage() const { return !ok() && is_exhaustion(error); }

 private:
  Outcome() = default;
};

// A shortage that stopped an operation below the one that handles it: its errno and the path.
struct Shortage {
  int error = 0;
  std::string path;
};
template <class T>
using Attempt = Result<T, Shortage>;

// A NUL-terminated path text: a whole string, a C string, or the tail of a string from an
// offset (which is NUL-terminated too). Views, valid while the text lives.
class PathText {
 public:
  PathText(const std::string& text) : data_(text.c_str()), size_(text.size()) {}
  PathText(const char* text) : data_(text), size_(std::char_traits<char>::length(text)) {}
  // `size` bytes at `data` that a NUL follows (data[size] == '\0'), as a store of paths keeps
  // them; the length is not searched for again.
  static PathText terminated(const char* data, size_t size) { return PathText(data, size); }
  PathText tail(size_t offset) const { return PathText(data_ + offset, size_ - offset); }
  const char* c_str() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  PathText(const char* data, size_t size) : data_(data), size_(size) {}
  const char* data_;
  size_t size_;
};

// openat() of `path` relative to `dirfd` with `flags` (O_CLOEXEC added), in pieces when long.
Outcome<Fd> open_at(int dirfd, PathText path, int flags);

// A regular file open for reading, and its size as fstat reported it when it was opened.
struct RegularFile {
  Fd fd;
  uint64_t size = 0;
};

// Opens `path` for reading when it is a regular file, following symbolic links. O_NONBLOCK
// keeps the open of a FIFO without a writer (or of a device that waits for carrier) from
// hanging; the type check on the open descriptor then turns them away before anything is read.
// Anything but a regular file fails with EINVAL. With `follow_last_link` false a symbolic link
// as the last component is not followed: the open fails with ELOOP (read_link_at reads it).
Outcome<RegularFile> open_regular(int dirfd, PathText path, bool follow_last_link = true);

// The target text of the symbolic link `path` names (readlinkat), byte for byte, of any length.
// EINVAL when `path` is not a symbolic link.
Outcome<std::string> read_link_at(int dirfd, PathText path);

// fstatat() of `path` relative to `dirfd`; `flags` as fstatat's (AT_SYMLINK_NOFOLLOW).
Outcome<struct stat> stat_at(int dirfd, PathText path, int flags = 0);

// The whole content of the regular file at `path` (following symbolic links), when it holds at
// most `max_size` bytes; else EFBIG. Not a regular file: EINVAL.
Outcome<std::string> read_file(const std::string& path, uint64_t max_size);

// Where replace_file stopped: the errno and the step ("creating", "writing", "syncing",
// "renaming").
struct WriteFailure {
  int error = 0;
  const char* step = "";
};

// Replaces the file at `path` with the concatenation of `pieces`, so that any reader, and any
// other writer doing the same at once, leaves a whole file, the old or one new one, never a
// torn one: the bytes go to a new file beside it (`path` + ".<pid>.<random>.tmp", created with
// O_EXCL and mode 0666 less the umask), which is synced (fsync) and renamed over `path`. On
// failure the new file is removed and `path` is unchanged.
std::optional<WriteFailure> replace_file(const std::string& path,
                                         const std::vector<std::string_view>& pieces);

// The back-off of one operation that waits out a shortage on its own: `wait()` sleeps before
// the next try (1 ms, doubling) and returns false once the tries are used up (about a second).
class Backoff {
 public:
  bool wait();

 private:
  int tries_ = 0;
};

// A path as the caller wrote it (`full`), of which the part from `offset` on resolves from
// `dirfd`: the part before it names that directory. Errors name `full`.
struct AnchoredPath {
  AnchoredPath(const std::string& path) : full(path) {}
  AnchoredPath(const char* path) : full(path) {}
  AnchoredPath(PathText path) : full(path) {}
  AnchoredPath(int dir, PathText path, size_t from) : dirfd(dir), full(path), offset(from) {}
  PathText relative() const { return full.tail(offset); }

  int dirfd = AT_FDCWD;
  PathText full;
  size_t offset = 0;
};

// A call's working directory held open, so that the call's paths below it resolve from it
// rather than from their whole text each time. Immutable; shareable between threads.
class DirectoryAnchor {
 public:
  // Opens `cwd` as a handle. When it cannot be opened (missing, not a directory, a shortage),
  // every path resolves whole, as without an anchor.
  explicit DirectoryAnchor(std::string cwd);
  // `full` relative to the held directory when it begins with the `cwd` text and a "/" (unless
  // the text ends in one) and something follows; else `full` as it stands.
  AnchoredPath locate(PathText full) const;

 private:
  std::string cwd_;
  Fd fd_;
};

// One operation's turn to hold descriptors, from its first open to its last close; turns do not
// nest. While no shortage has been met, any number of operations hold turns at once. After one,
// fewer do: a new turn waits until fewer operations hold turns than the gate admits, and the
// gate admits more again, doubling, as turns end without a shortage. Process-wide, since the
// descriptor table is.
class OpenTurn {
 public:
  // `held`, when given, is a descriptor the operation brought along (a handle opened ahead of
  // time); it is closed before the turn waits, since while it waits that descriptor may be the
  // one the operations holding turns need.
  explicit OpenTurn(Fd* held = nullptr);
  ~OpenTurn();
  OpenTurn(const OpenTurn&) = delete;
  OpenTurn& operator=(const OpenTurn&) = delete;

  // Call after an open of this operation met a shortage and the operation has closed what it
  // held. With other operations holding turns, admits one fewer and waits until the
  // others are that few, then returns true: try again. Alone, waits with a back-off (1 ms,
  // doubling, about a second in all) for the shortage to pass, returning true while tries
  // remain and false when it lasted: the caller fails with exhaustion_error.
  bool wait_out_shortage();

  // Calls `attempt()` (returning an Outcome) until it meets no shortage, waiting each one out
  // as above, and returns its last outcome: a value, or a failure that is not a shortage. A
  // shortage that lasts becomes exhaustion_error(errno, operation, path).
  template <class Attempting>
  auto retry(Attempting&& attempt, std::string_view operation, std::string_view path)
      -> Result<decltype(attempt())> {
    for (;;) {
      auto outcome = attempt();
      if (!outcome.shortage()) return outcome;
      if (!wait_out_shortage()) return exhaustion_error(outcome.error, operation, path);
    }
  }

 private:
  Backoff backoff_;
  bool met_shortage_ = false;
};

}  // namespace treesum
