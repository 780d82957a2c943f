// The platform layer's code that every backend shares: the shortage gate and its turns, the
// back-off, and where a path lies below a call's working directory.
#include "common/fs.h"

#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/thread.h"
#include "common/utf8.h"

namespace treesum {
namespace {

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

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) close_stream();
    fd_ = std::move(other.fd_);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

DirectoryListing::~DirectoryListing() {
  if (stream_ != nullptr) close_stream();
}

AnchoredPath DirectoryAnchor::locate(PathText full, std::string_view relative) const {
  if (!fd_.valid() || relative.empty() || relative.data() == full.c_str())
    return AnchoredPath(full);
  return AnchoredPath(fd_.get(), full, static_cast<size_t>(relative.data() - full.c_str()));
}

Outcome<std::string> read_file(const std::string& path, uint64_t max_size) {
  auto opened = open_regular(kWorkingDirectory, path);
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
    auto n = read_some(opened.value->fd.get(), content.data() + got, content.size() - got);
    if (!n.ok()) return Outcome<std::string>::failure(n.error);
    if (*n.value == 0) break;
    got += *n.value;
  }
  if (got > max_size) return Outcome<std::string>::failure(EFBIG);
  content.resize(got);
  return content;
}

std::string replacement_name(const std::string& path, uint64_t process_id) {
  uint64_t nonce = 0;
  if (!random_bytes(&nonce, sizeof nonce)) {
    nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return path + "." + std::to_string(process_id) + "." + std::to_string(nonce) + ".tmp";
}

bool Backoff::wait() {
  constexpr int kTries = 10;
  if (tries_ >= kTries) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << tries_));
  ++tries_;
  return true;
}

namespace {
// The turns the calling thread holds, the outer one and those nested in it, and whether any of
// them met a shortage.
thread_local size_t t_turns_held = 0;
thread_local bool t_met_shortage = false;
}  // namespace

OpenTurn::OpenTurn(Fd* held) : nested_(t_turns_held++ > 0) {
  if (nested_) return;
  t_met_shortage = false;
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
  --t_turns_held;
  if (nested_) return;
  Gate& g = gate();
  g.holders.remove();
  if (g.admitted.load(std::memory_order_acquire) == kUnlimited) return;
  bool more = false;
  {
    std::lock_guard lock(g.mutex);
    size_t admitted = g.admitted.load();
    if (!t_met_shortage && admitted != kUnlimited && ++g.calm >= kCalmTurns) {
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
  t_met_shortage = true;
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.calm = 0;
  // This thread holds one turn, however deeply nested this one is.
  size_t others = g.holders.load() - 1;
  if (others == 0 || nested_) {
    // Alone: nothing of the library's is left to close, the descriptors are the host's. Nested:
    // what this thread holds stays open, and the others' turns ending is what frees some.
    g.admitted.store(std::max<size_t>(1, std::min(g.admitted.load(), others)));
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

namespace {

struct SpareBuffers {
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMostBytes = size_t{64} << 20;
  std::mutex mutex;
  Pages kept[kSlots];
  size_t count = 0;
  size_t bytes = 0;
};

SpareBuffers& spare_buffers() {
  // Never destroyed: a thread may give its buffer back while the process exits.
  static SpareBuffers* spares = new SpareBuffers;
  return *spares;
}

}  // namespace

Pages take_spare_buffer(size_t size) {
  SpareBuffers& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  // The smallest that is large enough: the larger ones stay for larger files.
  size_t best = spares.count;
  for (size_t i = 0; i < spares.count; ++i) {
    if (spares.kept[i].size < size) continue;
    if (best == spares.count || spares.kept[i].size < spares.kept[best].size) best = i;
  }
  if (best == spares.count) return {};
  Pages taken = spares.kept[best];
  spares.kept[best] = spares.kept[--spares.count];
  spares.bytes -= taken.size;
  return taken;
}

void keep_spare_buffer(Pages pages) {
  if (pages.data == nullptr) return;
  SpareBuffers& spares = spare_buffers();
  const size_t slots = std::clamp<size_t>(online_processors(), 1, SpareBuffers::kSlots);
  Pages released = pages;
  {
    std::lock_guard lock(spares.mutex);
    if (spares.count < slots && spares.bytes + pages.size <= SpareBuffers::kMostBytes) {
      spares.kept[spares.count++] = pages;
      spares.bytes += pages.size;
      return;
    }
    // Full: a larger buffer takes the place of the smallest kept, which cost less to make.
    size_t smallest = 0;
    for (size_t i = 1; i < spares.count; ++i) {
      if (spares.kept[i].size < spares.kept[smallest].size) smallest = i;
    }
    if (spares.count > 0 && spares.kept[smallest].size < pages.size &&
        spares.bytes - spares.kept[smallest].size + pages.size <= SpareBuffers::kMostBytes) {
      released = spares.kept[smallest];
      spares.bytes += pages.size - released.size;
      spares.kept[smallest] = pages;
    }
  }
  release_pages(released);
}

}  // namespace treesum
