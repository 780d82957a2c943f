#include "common/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/utf8.h"

namespace treesum {
namespace {

// Where a path resolves from: `dirfd`, or a handle of its leading components (owned), and the
// rest of the path, which is shorter than PATH_MAX.
struct Anchor {
  Fd owned;
  int dirfd = AT_FDCWD;
  const char* rest = nullptr;
};

// 0, or the errno that stopped the resolution of the leading components.
int anchor(int dirfd, PathText path, Anchor& out) {
  out.dirfd = dirfd;
  out.rest = path.c_str();
  if (std::memchr(path.c_str(), '\0', path.size()) != nullptr) return ENOENT;
  if (path.size() < PATH_MAX) return 0;
  std::string_view text = path.view();
  size_t start = 0;
  while (text.size() - start >= PATH_MAX) {
    std::string_view remaining = text.substr(start);
    size_t cut = remaining.rfind('/', PATH_MAX - 2);
    if (cut == std::string_view::npos) return ENAMETOOLONG;
    std::string prefix(remaining.substr(0, cut == 0 ? 1 : cut));
    int fd;
    do {
      fd = ::openat(out.dirfd, prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    out.owned = Fd(fd);
    out.dirfd = fd;
    start += cut + 1;
    while (start < text.size() && text[start] == '/') ++start;
  }
  out.rest = start < text.size() ? path.c_str() + start : ".";
  return 0;
}

constexpr size_t kUnlimited = SIZE_MAX;
// Once the gate admits this many turns again, it stops counting: the shortage is over.
constexpr size_t kUnlimitedFrom = 1024;
// Turns that end without meeting a shortage before the gate admits twice as many.
constexpr size_t kCalmTurns = 64;

// The turns held, counted in slots that each thread picks once, so that beginning and ending a
// turn (on the same thread: turns live on the stack) writes no cache line that other threads
// write too: with one shared counter, that line moved between the processors on every open.
// Read only as a sum, on the slow paths; every slot stays at or above zero, since a thread
// lowers only what it raised.
class TurnCount {
 public:
  void add() { slot().fetch_add(1); }
  void remove() { slot().fetch_sub(1); }
  size_t load() const {
    size_t sum = 0;
    for (const Slot& s : slots_) sum += s.count.load();
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<size_t> count{0};
  };
  static constexpr size_t kSlots = 64;

  std::atomic<size_t>& slot() {
    thread_local const size_t index = next_.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots_[index].count;
  }

  Slot slots_[kSlots];
  std::atomic<size_t> next_{0};
};

// The process-wide count of turns. `holders` changes without the lock on the fast path (while
// `admitted` is unlimited) and when a turn ends; every change of `admitted` and `calm` happens
// under `mutex`, and so does every admission while `admitted` is limited. Waiters poll every
// millisecond, so a turn that ends needs to wake no one. `admitted`, read on every turn, has a
// line of its own.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  TurnCount holders;
  alignas(64) std::atomic<size_t> admitted{kUnlimited};
  size_t calm = 0;
};

// Never destroyed: pool threads may still open files while the process exits.
Gate& gate() {
  static Gate* const instance = new Gate;
  return *instance;
}

void wait_admitted(Gate& g, std::unique_lock<std::mutex>& lock) {
  while (g.holders.load() >= g.admitted.load()) {
    g.changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool is_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM;
}

Error exhaustion_error(int err, std::string_view operation, std::string_view path) {
  std::string cause;
  switch (err) {
    case EMFILE:
      cause = "too many open files in the process (EMFILE)";
      break;
    case ENFILE:
      cause = "too many open files in the system (ENFILE)";
      break;
    default:
      cause = "out of memory (ENOMEM)";
      break;
  }
  return Error{
      err == ENOMEM ? ErrorCode::OutOfMemory : ErrorCode::Failure,
      cause + " while " + std::string(operation) + " '" + to_text_lossy(std::string(path)) + "'"};
}

Outcome<Fd> open_at(int dirfd, PathText path, int flags) {
  Anchor at;
  if (int err = anchor(dirfd, path, at)) return Outcome<Fd>::failure(err);
  for (;;) {
    int fd = ::openat(at.dirfd, at.rest, flags | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Outcome<Fd>::failure(errno);
  }
}

Outcome<RegularFile> open_regular(int dirfd, PathText path, bool follow_last_link) {
  auto opened =
      open_at(dirfd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_last_link ? 0 : O_NOFOLLOW));
  if (!opened.ok()) return Outcome<RegularFile>::failure(opened.error);
  struct stat status;
  while (::fstat(opened.value->get(), &status) != 0) {
    // Without the type of the open file it cannot be told from a device, so it is not read.
    if (errno != EINTR) return Outcome<RegularFile>::failure(errno);
  }
  if (!S_ISREG(status.st_mode)) return Outcome<RegularFile>::failure(EINVAL);
  return RegularFile{std::move(*opened.value), static_cast<uint64_t>(status.st_size)};
}

Outcome<std::string> read_link_at(int dirfd, PathText path) {
  Anchor at;
  if (int err = anchor(dirfd, path, at)) return Outcome<std::string>::failure(err);
  // A target that fills the buffer may have been cut: try again with twice the room.
  for (size_t size = 256;; size *= 2) {
    std::string target(size, '\0');
    ssize_t n = ::readlinkat(at.dirfd, at.rest, target.data(), target.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome<std::string>::failure(errno);
    }
    if (static_cast<size_t>(n) < size) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
  }
}

Outcome<struct stat> stat_at(int dirfd, PathText path, int flags) {
  Anchor at;
  if (int err = anchor(dirfd, path, at)) return Outcome<struct stat>::failure(err);
  struct stat status;
  while (::fstatat(at.dirfd, at.rest, &status, flags) != 0) {
    if (errno != EINTR) return Outcome<struct stat>::failure(errno);
  }
  return status;
}

Outcome<std::string> read_file(const std::string& path, uint64_t max_size) {
  auto opened = open_regular(AT_FDCWD, path);
  if (!opened.ok()) return Outcome<std::string>::failure(opened.error);
  if (opened.value->size > max_size) return Outcome<std::string>::failure(EFBIG);
  std::string content;
  // One byte more than reported, so that a file of the size it had ends in a short read.
  content.resize(static_cast<size_t>(opened.value->size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (content.size() > max_size) return Outcome<std::string>::failure(EFBIG);
      content.resize(content.size() * 2);
    }
    ssize_t n = ::read(opened.value->fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome<std::string>::failure(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_size) return Outcome<std::string>::failure(EFBIG);
  content.resize(got);
  return content;
}

std::optional<WriteFailure> replace_file(const std::string& path,
                                         const std::vector<std::string_view>& pieces) {
  uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::string temporary =
      path + "." + std::to_string(::getpid()) + "." + std::to_string(nonce) + ".tmp";
  Fd fd;
  for (;;) {
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) break;
    if (errno != EINTR) return WriteFailure{errno, "creating"};
  }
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
      piece.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Synced before the rename: after a crash the name holds the old file or the whole new one.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(errno, "syncing");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno, "renaming");
  return std::nullopt;
}

DirectoryAnchor::DirectoryAnchor(std::string cwd) : cwd_(std::move(cwd)) {
  if (cwd_.empty()) return;
  auto opened = open_at(AT_FDCWD, cwd_, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return;
  // Held for the whole call, the handle must not be the last descriptor the process can get:
  // the files themselves need one. Without another to spare, paths resolve whole.
  Fd probe(::fcntl(opened.value->get(), F_DUPFD_CLOEXEC, 0));
  if (probe.valid()) fd_ = std::move(*opened.value);
}

AnchoredPath DirectoryAnchor::locate(PathText full) const {
  std::string_view text = full.view();
  if (!fd_.valid() || !text.starts_with(cwd_)) return AnchoredPath(full);
  size_t offset = cwd_.size();
  if (cwd_.back() != '/') {
    if (offset >= text.size() || text[offset] != '/') return AnchoredPath(full);
  }
  // Every "/" goes: what follows must not read as an absolute path.
  while (offset < text.size() && text[offset] == '/') ++offset;
  if (offset == text.size()) return AnchoredPath(full);
  return AnchoredPath(fd_.get(), full, offset);
}

bool Backoff::wait() {
  constexpr int kTries = 10;
  if (tries_ >= kTries) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << tries_));
  ++tries_;
  return true;
}

OpenTurn::OpenTurn(Fd* held) {
  Gate& g = gate();
  if (g.admitted.load(std::memory_order_acquire) == kUnlimited) {
    g.holders.add();
    return;
  }
  std::unique_lock lock(g.mutex);
  if (held && g.holders.load() >= g.admitted.load()) held->reset();
  wait_admitted(g, lock);
  g.holders.add();
}

OpenTurn::~OpenTurn() {
  Gate& g = gate();
  g.holders.remove();
  if (g.admitted.load(std::memory_order_acquire) == kUnlimited) return;
  bool more = false;
  {
    std::lock_guard lock(g.mutex);
    size_t admitted = g.admitted.load();
    if (!met_shortage_ && admitted != kUnlimited && ++g.calm >= kCalmTurns) {
      g.calm = 0;
      g.admitted.store(admitted * 2 >= kUnlimitedFrom ? kUnlimited : admitted * 2);
      more = true;
    }
  }
  // A turn that ends wakes no one: the thread that held it usually takes the next one at once,
  // with no hand-off to another thread for every file; waiters look again every millisecond.
  // When the gate admits more, they all may go.
  if (more) g.changed.notify_all();
}

bool OpenTurn::wait_out_shortage() {
  met_shortage_ = true;
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.calm = 0;
  size_t others = g.holders.load() - 1;
  if (others == 0) {
    // Alone: nothing of the library's is left to close, the descriptors are the host's.
    g.admitted.store(1);
    lock.unlock();
    return backoff_.wait();
  }
  // One opener fewer than there are now; this one waits its turn among them again.
  g.admitted.store(std::min(g.admitted.load(), others));
  g.holders.remove();
  wait_admitted(g, lock);
  g.holders.add();
  return true;
}

}  // namespace treesum
