// The platform layer's code that Linux, macOS and the BSDs share: openat, fstatat, pread and the
// password database. What differs between them is in fs_linux.cc and fs_posix.cc.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/fs.h"
#include "common/fs_unix.h"
#include "common/utf8.h"

namespace treesum {
namespace {

// Carries out path-based file operations with system calls and hands back either a result or the
// errno that stopped it. Opens, link reads and status queries first pass their path through
// anchor(), which walks a path too long for one call piece by piece, and then make their own call
// on what remains. Reads, writes and opens repeat a call that a signal interrupted, so callers do
// not see EINTR from them. Replacing a file goes through a temporary one that is written, synced
// and renamed, in that order.
static_assert(kWorkingDirectory == AT_FDCWD);
// Listing records carry the system's own d_type byte, so these values must agree for a record's
// type to be usable as an EntryType without a conversion table.
static_assert(static_cast<int>(EntryType::Directory) == DT_DIR &&
              static_cast<int>(EntryType::Regular) == DT_REG &&
              static_cast<int>(EntryType::Symlink) == DT_LNK &&
              static_cast<int>(EntryType::Fifo) == DT_FIFO &&
              static_cast<int>(EntryType::Socket) == DT_SOCK &&
              static_cast<int>(EntryType::CharDevice) == DT_CHR &&
              static_cast<int>(EntryType::BlockDevice) == DT_BLK &&
              static_cast<int>(EntryType::Unknown) == DT_UNKNOWN);

// Where a path resolves from: `dirfd`, or a handle of its leading components (owned), and the
// rest of the path, which is shorter than PATH_MAX.
struct Anchor {
  // Keeps the descriptor behind `dirfd` open when the path had to be cut. The Anchor must
  // therefore outlive the system call that uses `dirfd`.
  Fd owned;
  int dirfd = AT_FDCWD;
  const char* rest = nullptr;
};

// 0, or the errno that stopped the resolution of the leading components.
int anchor(int dirfd, PathText path, Anchor& out) {
  out.dirfd = dirfd;
  out.rest = path.c_str();
  // System calls stop at the first NUL, so a path with one inside would silently name a different,
  // shorter path. It is reported as not found instead.
  if (std::memchr(path.c_str(), '\0', path.size()) != nullptr) return ENOENT;
  // PATH_MAX counts the terminating NUL, so a path of up to PATH_MAX - 1 bytes goes to the system
  // whole and no extra handle is opened.
  if (path.size() < PATH_MAX) return 0;
  std::string_view text = path.view();
  size_t start = 0;
  while (text.size() - start >= PATH_MAX) {
    std::string_view remaining = text.substr(start);
    // Cuts at the last slash that keeps the prefix within the limit. With a PATH_MAX of 4096, a
    // 5000-byte path whose last slash in range is at index 4000 gives a 4000-byte prefix and
    // leaves 999 bytes from index 4001. Without a slash in range, a single component is too long
    // to be split.
    size_t cut = remaining.rfind('/', PATH_MAX - 2);
    if (cut == std::string_view::npos) return ENAMETOOLONG;
    // A cut at 0 is the root slash of an absolute path: the prefix must be "/", since an empty one
    // would not open.
    std::string prefix(remaining.substr(0, cut == 0 ? 1 : cut));
    int fd;
    do {
      fd =
          ::openat(out.dirfd, prefix.c_str(), unix_backend::kAnchorFlags | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    // Replaces the previous piece's handle only now, because the openat above still resolved from
    // it.
    out.owned = Fd(fd);
    out.dirfd = fd;
    // Steps over the slash at the cut and those that follow it. A remainder beginning with a slash
    // would be absolute and would ignore `dirfd`.
    start += cut + 1;
    while (start < text.size() && text[start] == '/') ++start;
  }
  // If the path ended in the slashes just skipped, the directory already opened is the target, and
  // "." names it.
  out.rest = start < text.size() ? path.c_str() + start : ".";
  return 0;
}

// openat() of `path` relative to `dirfd` with `flags` (O_CLOEXEC added), in pieces when long.
Outcome<Fd> open_at(int dirfd, PathText path, int flags) {
  // Lives until the function returns, so the handle of the leading components is still open for
  // each retry below.
  Anchor at;
  if (int err = anchor(dirfd, path, at)) return Outcome<Fd>::failure(err);
  for (;;) {
    int fd = ::openat(at.dirfd, at.rest, flags | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Outcome<Fd>::failure(errno);
  }
}

PathStatus status_of(const struct stat& status) {
  PathStatus out;
  mode_t mode = status.st_mode;
  out.type = S_ISREG(mode)    ? EntryType::Regular
             : S_ISDIR(mode)  ? EntryType::Directory
             : S_ISLNK(mode)  ? EntryType::Symlink
             : S_ISFIFO(mode) ? EntryType::Fifo
             : S_ISSOCK(mode) ? EntryType::Socket
             : S_ISCHR(mode)  ? EntryType::CharDevice
             : S_ISBLK(mode)  ? EntryType::BlockDevice
                              : EntryType::Unknown;
  out.size = static_cast<uint64_t>(status.st_size);
#if defined(__APPLE__)
  const struct timespec& mtime = status.st_mtimespec;
  const struct timespec& ctime = status.st_ctimespec;
#else
  const struct timespec& mtime = status.st_mtim;
  const struct timespec& ctime = status.st_ctim;
#endif
  out.mtime_seconds = mtime.tv_sec;
  out.mtime_nanoseconds = mtime.tv_nsec;
  out.ctime_seconds = ctime.tv_sec;
  out.ctime_nanoseconds = ctime.tv_nsec;
  out.device = static_cast<uint64_t>(status.st_dev);
  out.inode = static_cast<uint64_t>(status.st_ino);
  out.mode = static_cast<uint32_t>(status.st_mode);
  return out;
}

}  // namespace

// Setting -1 makes a second reset harmless. It also keeps this object from closing a number that
// the system has since given to another file.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// O_NOFOLLOW concerns the last component alone; links in the leading components are still
// followed. O_DIRECTORY makes the open fail on anything that is not a directory.
Outcome<Fd> open_directory(NativeHandle dir, PathText path, Links links) {
  return open_at(dir, path, O_RDONLY | O_DIRECTORY | (links == Links::NoFollow ? O_NOFOLLOW : 0));
}

Outcome<RegularFile> open_regular(NativeHandle dir, PathText path, Links links) {
  // The type is not known until the file is open, so the flags guard against the other kinds:
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  auto opened = open_at(
      dir, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (links == Links::Follow ? 0 : O_NOFOLLOW));
  if (!opened.ok()) return Outcome<RegularFile>::failure(opened.error);
  struct stat status;
  while (::fstat(opened.value->get(), &status) != 0) {
    // Without the type of the open file it cannot be told from a device, so it is not read.
    if (errno != EINTR) return Outcome<RegularFile>::failure(errno);
  }
  // Checked on the open descriptor rather than by name, so the answer holds for the very file that
  // will be read even if the name is replaced meanwhile.
  if (!S_ISREG(status.st_mode)) return Outcome<RegularFile>::failure(EINVAL);
  return RegularFile{std::move(*opened.value), static_cast<uint64_t>(status.st_size),
                     status_of(status)};
}

Outcome<Fd> open_readable(NativeHandle dir, PathText path) {
  return open_at(dir, path, O_RDONLY);
}

NativeHandle standard_input() {
  return STDIN_FILENO;
}

// May write less than `size`; the count returned tells the caller where to go on.
Outcome<size_t> write_standard_output(const char* data, size_t size) {
  for (;;) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Outcome<size_t>::failure(errno);
  }
}

void ignore_broken_pipe() {
  // Holds for the whole process: writing to a pipe whose reader has gone then fails with EPIPE,
  // which write_standard_output returns, instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
}

Outcome<std::string> read_link_at(NativeHandle dir, PathText path) {
  Anchor at;
  if (int err = anchor(dir, path, at)) return Outcome<std::string>::failure(err);
  // A target that fills the buffer may have been cut: try again with twice the room.
  for (size_t size = 256;; size *= 2) {
    std::string target(size, '\0');
    ssize_t n = ::readlinkat(at.dirfd, at.rest, target.data(), target.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome<std::string>::failure(errno);
    }
    // readlinkat neither terminates the target nor reports that it cut it, so only a count below
    // the room proves it whole. A target of exactly 256 bytes fills the first buffer and is
    // accepted on the second pass, with 512.
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
  }
}

Outcome<PathStatus> stat_at(NativeHandle dir, PathText path, Links links) {
  Anchor at;
  if (int err = anchor(dir, path, at)) return Outcome<PathStatus>::failure(err);
  struct stat status;
  int flags = links == Links::NoFollow ? AT_SYMLINK_NOFOLLOW : 0;
  while (::fstatat(at.dirfd, at.rest, &status, flags) != 0) {
    if (errno != EINTR) return Outcome<PathStatus>::failure(errno);
  }
  return status_of(status);
}

// Advances the descriptor's own offset and may return less than `size`; 0 means the end of the
// file when `size` is not 0.
Outcome<size_t> read_some(NativeHandle file, char* out, size_t size) {
  for (;;) {
    ssize_t n = ::read(file, out, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Outcome<size_t>::failure(errno);
  }
}

// pread leaves the descriptor's offset alone, so several threads can read different parts through
// one handle.
Outcome<size_t> read_some_at(NativeHandle file, char* out, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(file, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Outcome<size_t>::failure(errno);
  }
}

void skip_hole(NativeHandle file) {
#if defined(SEEK_DATA)
  // Fails on a pipe or other input without an offset, which is then left as it is. Where it works,
  // a successful SEEK_DATA below itself moves the offset to the next data, so the following read
  // starts there and the hole's zeros are not delivered.
  off_t at = ::lseek(file, 0, SEEK_CUR);
  if (at < 0) return;
  // No data from here on (ENXIO): the rest of the file is a hole.
  if (::lseek(file, at, SEEK_DATA) < 0 && errno == ENXIO) ::lseek(file, 0, SEEK_END);
#else
  (void)file;
#endif
}

Outcome<std::string> canonical_path(PathText path) {
  if (std::memchr(path.c_str(), '\0', path.size()) != nullptr) {
    return Outcome<std::string>::failure(ENOENT);
  }
  // realpath takes no directory handle, so a long path cannot be resolved in pieces as anchor()
  // does.
  if (path.size() >= PATH_MAX) return Outcome<std::string>::failure(ENAMETOOLONG);
  // Given a null buffer, realpath allocates the result with malloc, hence the free once it has
  // been copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Outcome<std::string>::failure(errno);
  std::string canonical(resolved);
  ::free(resolved);
  return canonical;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string home_directory() {
  // A HOME that is set wins even when it is empty; the password database is asked only when it is
  // unset.
  if (const char* home = ::getenv("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  // ERANGE means the entry's strings did not fit. From 16384 bytes the buffer doubles at most six
  // times, to 1 MiB, after which the lookup gives up and the result is empty.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return {};
  // pw_dir points into `buffer`, so it is copied into the returned string before the buffer goes
  // away.
  return found->pw_dir;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Outcome<std::string> working_directory() {
  for (size_t size = 256;; size *= 2) {
    std::string buffer(size, '\0');
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    // Only a buffer that was too small is worth another try, and growth stops at 1 MiB.
    if (errno != ERANGE || size >= (size_t{1} << 20)) return Outcome<std::string>::failure(errno);
  }
}

std::optional<WriteFailure> replace_file(const std::string& path,
                                         const std::vector<std::string_view>& pieces) {
  std::string temporary = replacement_name(path, static_cast<uint64_t>(::getpid()));
  Fd fd;
  for (;;) {
    // O_EXCL refuses a name that already exists. That failure returns without unlinking, since the
    // file there was not created by this call.
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) break;
    if (errno != EINTR) return WriteFailure{errno, "creating"};
  }
  // Takes the error by value because closing and unlinking may change errno. Every failure after
  // the creation goes through here, so the temporary file is not left behind by one.
  auto fail = [&](int err, const char* step) {
    fd.reset();
    ::unlink(temporary.c_str());
    return WriteFailure{err, step};
  };
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno, "writing");
      }
      // A write may accept only part of the piece; the loop continues with the remainder.
      piece.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Synced before the rename: after a crash the name holds the old file or the whole new one.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(errno, "syncing");
  }
  // Renaming replaces the target in one step, so readers that open the path see the old content or
  // the complete new content.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno, "renaming");
  return std::nullopt;
}

std::optional<size_t> free_descriptors() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  // The open descriptors are listed below /proc on Linux, below /dev/fd on macOS and the BSDs;
  // the listing's own is one of them.
#if defined(__linux__)
  DIR* listing = ::opendir("/proc/self/fd");
#else
  DIR* listing = ::opendir("/dev/fd");
#endif
  // EMFILE is itself the answer: no descriptor was left even for the listing. Other failures leave
  // the number unknown.
  if (listing == nullptr) return errno == EMFILE ? std::optional<size_t>(0) : std::nullopt;
  size_t open = 0;
  while (const struct dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(listing);
  // Takes off the listing's own descriptor, closed by now. With a limit of 1024 and 7 entries
  // counted, 6 are open and 1018 free. The comparison below keeps the unsigned subtraction from
  // wrapping when the limit has been lowered beneath the number in use.
  open = open > 0 ? open - 1 : 0;
  return limit.rlim_cur > open ? static_cast<size_t>(limit.rlim_cur - open) : 0;
}

DirectoryAnchor::DirectoryAnchor(const std::string& cwd) {
  if (cwd.empty()) return;
  auto opened = open_at(AT_FDCWD, cwd, unix_backend::kAnchorFlags | O_DIRECTORY);
  if (!opened.ok()) return;
  // Held for the whole call, the handle must not be the last descriptor the process can get:
  // the files themselves need one. Without another to spare, paths resolve whole.
  Fd probe(::fcntl(opened.value->get(), F_DUPFD_CLOEXEC, 0));
  // The duplicate only tests that one more descriptor can be had and is closed on return. If it
  // fails, `opened` is closed as well and fd_ is left unset.
  if (probe.valid()) fd_ = std::move(*opened.value);
}

}  // namespace treesum
