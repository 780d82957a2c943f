// The platform layer: files, directories and status queries, shared by the walk, the ignore
// files, the digests and `stat`, and the few services of the system beside them (processors,
// random keys, thread names and priority, the home and working directories, read buffers).
// Nothing outside this layer calls the operating system for these. Backends, one per build
// (CMake's TREESUM_FS_BACKEND): `linux` (getdents64, O_PATH handles), `posix` (readdir,
// for macOS and the BSDs; selectable on Linux, where it is tested), `windows` (wide-character
// calls on "\\?\" paths). Paths are UTF-8 bytes everywhere above it; on Windows, "/" and "\"
// both separate components, and the backend converts to and from UTF-16.
//
// Paths. Every path is resolved relative to a directory handle (`kWorkingDirectory`: the
// process's working directory; an absolute path ignores it). A path holding a NUL byte names
// nothing and fails with ENOENT: the system call would see only the text before the NUL, another
// file. On POSIX systems a path too long for one system call (PATH_MAX or more) is resolved in
// pieces: its leading components are opened as directory handles in runs shorter than PATH_MAX,
// each relative to the one before, and the rest relative to the last; so every file the walk can
// list can be opened. Windows resolves long paths whole, in their "\\?\" form.
//
// Errors are errno values (ENOENT, EACCES, ...) on every backend; Windows maps its own codes to
// them.
//
// Shortage. Running out of descriptors (EMFILE, ENFILE) or of kernel memory (ENOMEM) says
// nothing about the file. The calls here report it (`Outcome::shortage()`) and never wait on it
// themselves, because the remedy belongs to the operation: it closes what it holds and asks its
// `OpenTurn` to wait, which lets fewer operations open at once, down to one, before the call
// fails (`exhaustion_error`). EINTR is retried everywhere.
//
// Every function may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace treesum {

// An open file or directory: a descriptor, or a HANDLE on Windows.
#if defined(_WIN32)
using NativeHandle = void*;
// No handle (what failed opens give is turned into this); also the working directory, since
// Windows resolves a path from the working directory when it is given no directory handle.
inline constexpr NativeHandle kNoHandle = nullptr;
inline constexpr NativeHandle kWorkingDirectory = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#if defined(__APPLE__)
inline constexpr NativeHandle kWorkingDirectory = -2;  // AT_FDCWD
#else
inline constexpr NativeHandle kWorkingDirectory = -100;  // AT_FDCWD on Linux and the BSDs
#endif
#endif

// An owned handle, closed when it goes. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeHandle fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, kNoHandle);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  NativeHandle get() const { return fd_; }
  bool valid() const { return fd_ != kNoHandle; }
  // Gives the handle up without closing it.
  NativeHandle release() { return std::exchange(fd_, kNoHandle); }
  // Not retried on EINTR: Linux has released the descriptor by then, and a second close could
  // hit a descriptor another thread just opened.
  void reset();

 private:
  NativeHandle fd_ = kNoHandle;
};

// What a directory entry or a status query says a path is. The numbers are the d_type values
// that Linux, macOS and the BSDs share, so that a listing's type converts for nothing.
enum class EntryType : unsigned char {
  Unknown = 0,  // the listing does not say: ask the file's status
  Fifo = 1,
  CharDevice = 2,
  Directory = 4,
  BlockDevice = 6,
  Regular = 8,
  Symlink = 10,  // on Windows, every reparse point (symbolic links and junctions)
  Socket = 12,
};

// The status of a path: its type, size, modification and status-change times (seconds and
// nanoseconds since the epoch; the nanoseconds in 0..999,999,999, also before it), the file's
// identity (device and inode; on Windows the volume serial number and the file index) and its
// mode as POSIX writes it (on Windows only the type bits: S_IFREG, S_IFDIR or S_IFLNK).
struct PathStatus {
  EntryType type = EntryType::Unknown;
  uint64_t size = 0;
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;
  int64_t ctime_seconds = 0;
  int64_t ctime_nanoseconds = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
};
// The type bits of PathStatus::mode, as POSIX numbers them on every system.
inline constexpr uint32_t kModeTypeMask = 0170000, kModeRegular = 0100000, kModeDirectory = 0040000,
                          kModeSymlink = 0120000;

// Whether a query or an open goes through a symbolic link in the path's last component.
enum class Links { Follow, NoFollow };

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

// Opens the directory `path` (relative to `dir`) for listing; with Links::NoFollow a symbolic
// link (on Windows, any reparse point) in its last component fails with ELOOP.
Outcome<Fd> open_directory(NativeHandle dir, PathText path, Links links);

// A regular file open for reading, and its size and whole status as fstat reported them when it
// was opened.
struct RegularFile {
  Fd fd;
  uint64_t size = 0;
  PathStatus status;
};

// Opens `path` for reading when it is a regular file, following symbolic links. O_NONBLOCK
// keeps the open of a FIFO without a writer (or of a device that waits for carrier) from
// hanging; the type check on the open descriptor then turns them away before anything is read.
// Anything but a regular file fails with EINVAL. With Links::NoFollow a symbolic link as the
// last component is not followed: the open fails with ELOOP (read_link_at reads it).
Outcome<RegularFile> open_regular(NativeHandle dir, PathText path, Links links = Links::Follow);

// Opens `path` for reading whatever it is (a FIFO too, which waits for its writer), following
// links; for what a user names to be read as a stream.
Outcome<Fd> open_readable(NativeHandle dir, PathText path);

// The process's standard input, not owned.
NativeHandle standard_input();

// The target text of the symbolic link `path` names, byte for byte, of any length. EINVAL when
// `path` is not a symbolic link.
Outcome<std::string> read_link_at(NativeHandle dir, PathText path);

// The status of `path` relative to `dir`.
Outcome<PathStatus> stat_at(NativeHandle dir, PathText path, Links links = Links::Follow);

// Reads at most `size` bytes from the file's position into `out` and moves the position past
// them: 0 at the end of the file.
Outcome<size_t> read_some(NativeHandle file, char* out, size_t size);

// Reads at most `size` bytes at `offset` into `out`, leaving the position alone: 0 at the end.
Outcome<size_t> read_some_at(NativeHandle file, char* out, size_t size, uint64_t offset);

// Moves the position of `file` past a hole of a sparse file to the next data, or to the end when
// only a hole follows; does nothing where the file system cannot tell.
void skip_hole(NativeHandle file);

// Whether `c` separates path components: "/", and on Windows "\\" too.
inline bool is_path_separator(char c) {
#if defined(_WIN32)
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// Whether `path` is absolute: it begins with "/"; on Windows also with "\\" or a drive letter
// and a separator ("C:/", "C:\\").
inline bool is_absolute_path(std::string_view path) {
#if defined(_WIN32)
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\') &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
#else
  return !path.empty() && path[0] == '/';
#endif
}

// The absolute path of `path` (relative to the working directory) with every symbolic link,
// "." and ".." resolved, as realpath() makes it. Fails with the errno of the component that
// stops it, and with ENAMETOOLONG when the path or its result is PATH_MAX bytes or longer. On
// Windows "/" separates its components after the drive ("C:/x/y").
Outcome<std::string> canonical_path(PathText path);

// The process's working directory as an absolute path, however long; the errno of getcwd()
// when it has none (removed, or a component not searchable). On Windows as the system writes it
// ("C:\\x\\y").
Outcome<std::string> working_directory();

// The program's arguments, argv[0] first: on POSIX systems argv's own bytes; on Windows the
// UTF-16 command line as WTF-8 (as names are read there), since main()'s argv is in the ANSI
// code page, which loses every character outside it. Called once, from main().
std::vector<std::string> program_arguments(int argc, char** argv);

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
// torn one: the bytes go to a new file beside it (`path` + ".<pid>.<random>.tmp", created
// exclusively, with mode 0666 less the umask on POSIX systems), which is synced and renamed over
// `path`. On failure the new file is removed and `path` is unchanged.
std::optional<WriteFailure> replace_file(const std::string& path,
                                         const std::vector<std::string_view>& pieces);
// The name of that new file for `path` in the process `process_id`, which each backend asks its
// system for: the random part from random_bytes, or from the steady clock when it gives none.
std::string replacement_name(const std::string& path, uint64_t process_id);

// Listing. A directory's entries come in batches of records written into the caller's buffer, in
// one layout on every backend, the Linux kernel's: a record holds at kRecordLength its length
// (2 bytes, native order, a multiple of 8), at kRecordType its EntryType and from kRecordName its
// NUL-terminated name (UTF-8). "." and ".." may be among them.
inline constexpr size_t kRecordLength = 16, kRecordType = 18, kRecordName = 19;
// The least room a buffer passed to DirectoryListing::read must have: one record of the longest
// name any backend lists.
inline constexpr size_t kMinListingRoom = 4096;

// One entry of a batch.
struct ListedEntry {
  const char* name;
  EntryType type;
};

// Walks the records of a batch: `next` gives one entry after the other, false after the last.
class ListedEntries {
 public:
  ListedEntries(const char* records, size_t size) : at_(records), end_(records + size) {}
  bool next(ListedEntry& entry) {
    if (at_ >= end_) return false;
    entry.name = at_ + kRecordName;
    entry.type = static_cast<EntryType>(static_cast<unsigned char>(at_[kRecordType]));
    uint16_t length;
    std::memcpy(&length, at_ + kRecordLength, sizeof length);
    at_ += length;
    return true;
  }

 private:
  const char* at_;
  const char* end_;
};

// A directory open for listing, read batch by batch. The handle stays valid for opens and
// status queries relative to it (`handle()`) until the listing goes. Move-only; one thread reads
// it at a time.
class DirectoryListing {
 public:
  // Lists `dir`, a handle from open_directory. Fails (ENOMEM, for a stream that cannot be set
  // up) with the handle closed.
  static Outcome<DirectoryListing> open(Fd dir);

  DirectoryListing(DirectoryListing&& other) noexcept
      : fd_(std::move(other.fd_)), stream_(std::exchange(other.stream_, nullptr)) {}
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();

  NativeHandle handle() const { return fd_.get(); }

  // Writes the next records into `buffer` (`room` >= kMinListingRoom) and returns the bytes
  // written: 0 once the listing is complete. A failure (the directory removed meanwhile, an I/O
  // error) ends the listing.
  Outcome<size_t> read(char* buffer, size_t room);

 private:
  DirectoryListing(Fd fd, void* stream) : fd_(std::move(fd)), stream_(stream) {}
  // The backend's: releases `stream_` (and `fd_`, if the stream owns it).
  void close_stream();
  Fd fd_;
  void* stream_ = nullptr;  // the backend's reading state, when it needs one
};

// The system beside files.

// The last `c` among the `size` bytes at `data`, or nullptr: memrchr, which is vectorised, where
// the C library has it (glibc, the BSDs); a loop elsewhere (macOS, Windows).
inline const char* find_last_byte(const char* data, size_t size, char c) {
#if defined(__GLIBC__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
  return static_cast<const char*>(::memrchr(data, c, size));
#else
  for (size_t i = size; i > 0; --i) {
    if (data[i - 1] == c) return data + i - 1;
  }
  return nullptr;
#endif
}

// Writes at most `size` bytes to the standard output; EPIPE once its reader has gone (never
// the signal, see ignore_broken_pipe).
Outcome<size_t> write_standard_output(const char* data, size_t size);

// Makes a write to a pipe without a reader fail with EPIPE instead of ending the process with a
// signal (SIGPIPE). Windows has no such signal.
void ignore_broken_pipe();

// (Processors, thread names and priority: common/thread.h, which this layer's backends
// implement too.)

// How many more descriptors the process may open now: its limit (RLIMIT_NOFILE) less those open.
// Nothing when there is no limit or the open ones cannot be counted. A snapshot: other threads
// of the host open and close descriptors all the time.
std::optional<size_t> free_descriptors();

// Fills `size` bytes at `out` from the system's random source; false when it gives none.
bool random_bytes(void* out, size_t size);

// An environment variable's value (UTF-8), or nullopt when it is not set.
std::optional<std::string> environment_variable(const char* name);

// The user's home directory: HOME when set (and not empty), else the system's record of the user
// (the password database; on Windows the user's profile directory); empty when none is known.
std::string home_directory();

// A process-wide read buffer of at least `size` bytes of zeroed pages (for 2 MiB or more, 2 MiB
// pages where Linux offers them), its size the one mapped; nullptr when no memory is left.
// `release_pages` gives back what `allocate_pages` gave.
struct Pages {
  char* data = nullptr;
  size_t size = 0;
};
Pages allocate_pages(size_t size);
void release_pages(Pages pages);

// The back-off of one operation that waits out a shortage on its own: `wait()` sleeps before
// the next try (1 ms, doubling) and returns false once the tries are used up (about a second).
class Backoff {
 public:
  bool wait();

 private:
  int tries_ = 0;
};

// A path as the caller wrote it (`full`), of which the part from `offset` on resolves from
// `dirfd`: the part before it names that directory. Errors name `full`, or, when
// `directory_name` is set, that text followed by the part from `offset` on.
struct AnchoredPath {
  AnchoredPath(const std::string& path) : full(path) {}
  AnchoredPath(const char* path) : full(path) {}
  AnchoredPath(PathText path) : full(path) {}
  AnchoredPath(NativeHandle dir, PathText path, size_t from)
      : dirfd(dir), full(path), offset(from) {}
  PathText relative() const { return full.tail(offset); }
  // The path as errors name it; may use `scratch`.
  std::string_view named(std::string& scratch) const {
    if (directory_name.empty()) return full.view();
    scratch.assign(directory_name);
    scratch.append(relative().view());
    return scratch;
  }

  NativeHandle dirfd = kWorkingDirectory;
  PathText full;
  size_t offset = 0;
  std::string_view directory_name;
};

// A call's working directory held open, so that the call's paths below it resolve from it
// rather than from their whole text each time. Immutable; shareable between threads.
class DirectoryAnchor {
 public:
  // Opens `cwd` as a handle. When it cannot be opened (missing, not a directory, a shortage),
  // every path resolves whole, as without an anchor.
  explicit DirectoryAnchor(const std::string& cwd);
  // `full`, of which the part from `relative` on resolves from the held directory: `relative`
  // is a view into `full`, its part below the directory as the caller found it (CwdPrefix,
  // phase/path_key.h, which is what strips a root). `full` as it stands when no directory is
  // held, or `relative` is empty or all of `full`.
  AnchoredPath locate(PathText full, std::string_view relative) const;

 private:
  Fd fd_;
};

// One operation's turn to hold descriptors, from its first open to its last close. While no
// shortage has been met, any number of operations hold turns at once. After one, fewer do: a
// new turn waits until fewer operations hold turns than the gate admits, and the gate admits
// more again, doubling, as turns end without a shortage. Process-wide, since the descriptor
// table is.
//
// Nesting. A turn taken on a thread that already holds one (a file read while a listing is
// open) is part of the outer turn: it neither counts nor waits to begin, since the thread's
// outer turn already has its place, and waiting behind itself would never end.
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
  // remain and false when it lasted: the caller fails with exhaustion_error. A nested turn
  // cannot give up what its outer turn holds, so it cannot step back in line: it admits no
  // more turns than the others hold now, so that no new one starts, and waits with the
  // back-off for theirs to end.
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
  const bool nested_;
};

}  // namespace treesum
