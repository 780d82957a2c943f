#include "glob/walk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/first_error.h"
#include "common/fs.h"
#include "common/thread.h"
#include "glob/ignore.h"
#include "glob/pattern_set.h"
#include "phase/file_set.h"
#include "phase/path_key.h"
#include "phase/phase.h"

namespace treesum {
namespace {

KnownEntries::State known_state(EntryType type) {
  switch (type) {
    case EntryType::Directory:
      return KnownEntries::Directory;
    case EntryType::Regular:
      return KnownEntries::RegularFile;
    case EntryType::Symlink:
    case EntryType::Unknown:
      return KnownEntries::Unknown;
    default:
      return KnownEntries::Other;
  }
}

// How many listings the batches of a walk may keep open beyond their listing's end: one count
// for each listing whose files open from its handle, given back when the listing closes (which
// can be after the walk, on the thread that works its last batch). Thread-safe.
struct HeldListings {
  explicit HeldListings(size_t most) : limit(most) {}
  // A count, unless `limit` are taken.
  bool take() {
    if (held.fetch_add(1) < limit) return true;
    held.fetch_sub(1);
    return false;
  }
  const size_t limit;
  std::atomic<size_t> held{0};
};

// A listed directory: shared by the batches of files that open from its handle and, when its
// listing is too long for one buffer, by the chunks of its records, so that several threads
// decide its entries; closed when the last of them is done.
struct OpenListing : ListedDirectory {
  explicit OpenListing(DirectoryListing listing) : dir(std::move(listing)) {
    handle = dir.handle();
  }
  ~OpenListing() {
    if (counted) counted->held.fetch_sub(1);
  }
  DirectoryListing dir;
  LevelRef level;  // the directory's own level
  bool is_root = false;
  // Set when the directory's files open from its handle: the count it holds (null for the
  // root, which every batch of a walk may hold).
  std::shared_ptr<HeldListings> counted;
  bool files_here = false;
};

// A directory to list; or, with `listing` set, a chunk of a large directory's records.
struct DirItem {
  std::string path;  // from the root: "" for the root, else without a final "/"
  LevelRef level;    // level of the directory that holds it
  bool is_root = false;
  Fd fd;  // opened from the parent's listing, or not yet open
  std::shared_ptr<OpenListing> listing;
  std::unique_ptr<char[]> records;
  size_t records_size = 0;
};

struct alignas(64) Queue {
  std::mutex mutex;
  std::deque<DirItem> items;
  std::atomic<size_t> size{0};
};

// Scratch space owned by one walker thread.
struct ThreadState {
  // Directories whose whole listing fits here are read before their level is built, so the
  // listing itself says whether ".git", ".ignore" and ".gitignore" exist: no probes.
  static constexpr size_t kBufferSize = 128 * 1024;
  std::unique_ptr<char[]> buffer{new char[kBufferSize]};
  std::string path;  // the entry being decided, from the root
  std::string scratch;
  std::string full;  // a path joined to the root's text, for the system calls that want one
  // Selected files not yet handed to the sink, of any directories this thread has decided.
  FileBatch found;
};

// One walk's threads and their shared state.
//
// Thread contract. `set_`, `queue_count_`, `queues_` (the array) and `held_limit_` are fixed
// before the threads start. Each `Queue`'s items are guarded by its own mutex; its `size`
// mirrors the item count for lock-free peeks and is changed only under that mutex. `held_`
// counts the prefetched handles of pending items; `prefetch_` goes false, once, at the first
// shortage. `sink_` takes batches from any thread at once. `failure_` keeps the first error,
// and holds the caller's stop request. `sleepers_` and the condition `idle_` (with
// `idle_mutex_`) only wake sleeping threads: no state is guarded by `idle_mutex_`.
//
// End of the walk, in one place: `outstanding_` counts items pushed and not yet finished; it is
// raised before an item becomes visible in a queue and lowered after the item's own pushes, so
// it reaches zero only when no item is pending or running anywhere. The thread that lowers it
// to zero, or the first to fail, calls `stop()`: `done_` goes true and every thread returns
// from `take()`. All counters use sequentially consistent atomics.
class Walk {
 public:
  // `root` is the root's text, never empty.
  Walk(const PatternSet& set, BatchSink& sink, size_t threads, std::string_view root,
       bool links_as_files, const StopRequest* stop)
      : set_(set),
        sink_(sink),
        links_as_files_(links_as_files),
        batch_(sink.batch_size()),
        cwd_(root),
        root_size_(root.size() + (root.back() == '/' ? 0 : 1)),
        queue_count_(threads),
        failure_(stop) {
    // Descriptors belong to the host as much as to the walk, and what the host holds already
    // is not the walk's to use. Pending items may hold open handles, but never more than a small
    // share of the descriptors still free; and a walker thread holds up to three at once (its
    // listing, an ignore file or a file read inside it), so with few free there are fewer
    // threads: ones that each hold a listing and wait for a file's descriptor would wait on
    // each other.
    if (std::optional<size_t> free = free_descriptors()) {
      held_limit_ = std::min<size_t>(kHeldHandles, *free / 8);
      pin_root_ = *free >= kPinRootFree;
      listings_ = std::make_shared<HeldListings>(
          pin_root_ ? std::min<size_t>(kHeldHandles, *free / 16) : 0);
      queue_count_ = std::clamp<size_t>(*free / 4, 1, queue_count_);
    }
    queues_.reset(new Queue[queue_count_]);
  }

  // Runs `queue_count_` walker threads from `root` until no work is left anywhere, or the walk
  // fails. The root is handed out once every thread has been started: a thread that starts
  // with work competes for the processor and the address space with the creation of the next.
  void run(DirItem root) {
    struct Start {
      Walk* walk;
      size_t self;
    };
    std::vector<ThreadHandle> threads;
    std::vector<Start> starts(queue_count_);
    threads.reserve(queue_count_);
    for (size_t i = 0; i < queue_count_; ++i) {
      starts[i] = {this, i};
      ThreadHandle thread;
      auto entry = [](void* start) -> void* {
        auto* s = static_cast<Start*>(start);
        s->walk->work(s->self);
        return nullptr;
      };
      // The weight of the thread that walks: a background call's walkers are background work.
      if (start_thread(&thread, "treesum-walk", Priority::Foreground, entry, &starts[i])) {
        threads.push_back(thread);
      }
    }
    push(0, std::move(root));
    {
      std::lock_guard lock(idle_mutex_);
      idle_.notify_all();
    }
    // Threads that could not start leave their queues to be stolen from; with none at all, the
    // calling thread walks alone rather than fail.
    if (threads.empty()) work(0);
    for (ThreadHandle thread : threads) join_thread(thread);
  }

  // The walk's first error; call after run().
  Status take_error() { return failure_.take(); }

 private:
  // A thread's whole life: nothing it throws may escape (no memory for a path, a listing, a
  // level): it becomes the walk's first error and ends the walk.
  void work(size_t self) noexcept {
    try {
      ThreadState state;
      DirItem item;
      while (take(self, item, state)) {
        if (item.listing) {
          decide_chunk(self, item, state);
        } else {
          list(self, item, state);
        }
        item = DirItem();
        if (outstanding_.fetch_sub(1) == 1) stop();
      }
      hand_over(self, state);
    } catch (...) {
      fail(error_of_current_exception());
    }
  }

  void push(size_t self, DirItem item) {
    outstanding_.fetch_add(1);
    Queue& queue = queues_[self];
    size_t pending;
    {
      std::lock_guard lock(queue.mutex);
      queue.items.push_back(std::move(item));
      pending = queue.size.fetch_add(1) + 1;
    }
    // This thread takes its newest item itself; a sleeper is woken only for the ones it will
    // not reach soon. A chain of single subdirectories then stays on one thread instead of
    // being handed from thread to thread.
    if (pending >= 2 && sleepers_.load() > 0) {
      std::lock_guard lock(idle_mutex_);
      idle_.notify_one();
    }
  }

  // The newest item of this thread's own queue, else the oldest of another's: a thread works
  // depth first on its own subtree, a thief takes the largest subtree left.
  bool pop(size_t self, DirItem& item) {
    for (size_t k = 0; k < queue_count_; ++k) {
      Queue& queue = queues_[(self + k) % queue_count_];
      if (queue.size.load() == 0) continue;
      std::lock_guard lock(queue.mutex);
      if (queue.items.empty()) continue;
      if (k == 0) {
        item = std::move(queue.items.back());
        queue.items.pop_back();
      } else {
        item = std::move(queue.items.front());
        queue.items.pop_front();
      }
      queue.size.fetch_sub(1);
      return true;
    }
    return false;
  }

  bool any_pending() const {
    for (size_t i = 0; i < queue_count_; ++i) {
      if (queues_[i].size.load() > 0) return true;
    }
    return false;
  }

  // A stop request ends the walk as a failure does (it is one of `failure_`): every thread sees
  // it before its next item, or within one idle wait.
  bool finished() const { return done_.load() || failure_.failed(); }

  bool take(size_t self, DirItem& item, ThreadState& state) {
    for (;;) {
      if (finished()) return false;
      if (pop(self, item)) return true;
      // Files found are not kept while this thread waits for work.
      hand_over(self, state);
      std::unique_lock lock(idle_mutex_);
      sleepers_.fetch_add(1);
      // A push after this check that leaves work for others sees `sleepers_` and notifies under
      // the lock we hold; a lone item is its owner's to take.
      if (!finished() && !any_pending()) idle_.wait_for(lock, std::chrono::milliseconds(5));
      sleepers_.fetch_sub(1);
    }
  }

  void stop() {
    done_.store(true);
    std::lock_guard lock(idle_mutex_);
    idle_.notify_all();
  }

  void fail(Error error) {
    failure_.record(std::move(error));
    stop();
  }

  // Closes the prefetched handles of every pending item (they are opened again by path when
  // taken up) and takes no more: under a shortage they are what the listings need.
  void drop_held_handles() {
    prefetch_.store(false);
    for (size_t i = 0; i < queue_count_; ++i) {
      std::lock_guard lock(queues_[i].mutex);
      for (DirItem& pending : queues_[i].items) {
        if (!pending.fd.valid()) continue;
        pending.fd.reset();
        held_.fetch_sub(1);
      }
    }
  }

  // Lists one directory in one turn (fs.h). A shortage on the way closes all the listing holds
  // and starts it again once fewer listings run at once; the walk fails only when the shortage
  // lasts with this listing alone.
  void list(size_t self, DirItem& item, ThreadState& state) {
    Fd dir = std::move(item.fd);
    if (dir.valid()) held_.fetch_sub(1);
    // Once descriptors have run short, a handle is not kept while this thread waits its turn.
    if (!prefetch_.load()) dir.reset();
    // What the directory opens by when it has no handle yet, and what errors name it by.
    std::string full;
    cwd_.join(item.path, full);
    OpenTurn turn(&dir);
    for (;;) {
      Status listed = list_once(self, item, std::move(dir), full, state);
      if (listed.ok()) return;
      drop_held_handles();
      if (!turn.wait_out_shortage()) {
        fail(std::move(listed).error());
        return;
      }
    }
  }

  // Everything of one listing that can meet a shortage comes before its first push, so that
  // it can be started again from nothing. Its only error is a shortage.
  Status list_once(size_t self, DirItem& item, Fd dir, const std::string& full,
                   ThreadState& state) {
    if (!dir.valid()) {
      auto opened =
          open_directory(kWorkingDirectory, full, item.is_root ? Links::Follow : Links::NoFollow);
      if (opened.shortage()) return exhaustion_error(opened.error, "opening directory", full);
      if (!opened.ok()) return ok_status();  // cannot be listed: skipped, like its entries' errors
      dir = std::move(*opened.value);
    }
    auto listed = DirectoryListing::open(std::move(dir));
    if (listed.shortage()) return exhaustion_error(listed.error, "opening directory", full);
    if (!listed.ok()) return ok_status();
    DirectoryListing& reader = *listed.value;

    char* buffer = state.buffer.get();
    size_t filled = 0;
    bool complete = false, failed = false;
    while (filled < ThreadState::kBufferSize - kMinListingRoom) {
      auto n = reader.read(buffer + filled, ThreadState::kBufferSize - filled);
      if (!n.ok() || *n.value == 0) {
        complete = n.ok();
        failed = !n.ok();
        break;
      }
      filled += *n.value;
    }

    KnownEntries known;
    if (complete) known.git = known.ignore = known.gitignore = KnownEntries::Absent;
    ListedEntries entries(buffer, filled);
    for (ListedEntry entry; entries.next(entry);) {
      const char* name = entry.name;
      if (name[0] == '.') {
        if (std::strcmp(name, ".git") == 0) known.git = known_state(entry.type);
        if (std::strcmp(name, ".ignore") == 0) known.ignore = known_state(entry.type);
        if (std::strcmp(name, ".gitignore") == 0) known.gitignore = known_state(entry.type);
      }
    }
    TRY_ASSIGN(LevelRef level, build_level(item.level, item.path, reader.handle(), full, known));

    state.path.assign(item.path);
    if (!state.path.empty()) state.path += '/';
    // Shared with the chunks below and, for the root, with the batches of files.
    auto open = std::make_shared<OpenListing>(std::move(reader));
    open->path = state.path;
    open->walker_path = full;
    if (!full.ends_with('/')) open->walker_path += '/';
    open->level = std::move(level);
    open->is_root = item.is_root;
    if (item.is_root) {
      batch_directory(open);
    } else if (prefetch_.load() && listings_->take()) {
      open->counted = listings_;
      open->files_here = true;
    }
    if (complete || failed) {
      Listing listing{self, open, state.path.size(), false};
      handle(listing, buffer, filled, state);
      return ok_status();
    }
    // A large directory: this thread goes on reading while the chunks it has read are
    // decided by any thread, so that one huge directory does not run on one thread alone.
    std::unique_ptr<char[]> chunk(new char[filled]);
    std::memcpy(chunk.get(), buffer, filled);
    push_chunk(self, open, std::move(chunk), filled);
    while (!finished()) {
      chunk.reset(new char[ThreadState::kBufferSize]);
      auto n = open->dir.read(chunk.get(), ThreadState::kBufferSize);
      if (!n.ok() || *n.value == 0) break;
      push_chunk(self, open, std::move(chunk), *n.value);
    }
    return ok_status();
  }

  void push_chunk(size_t self, const std::shared_ptr<OpenListing>& open,
                  std::unique_ptr<char[]> records, size_t size) {
    DirItem chunk;
    chunk.listing = open;
    chunk.records = std::move(records);
    chunk.records_size = size;
    push(self, std::move(chunk));
  }

  void decide_chunk(size_t self, DirItem& item, ThreadState& state) {
    state.path.assign(item.listing->path);
    Listing listing{self, item.listing, state.path.size(), false};
    handle(listing, item.records.get(), item.records_size, state);
  }

  struct Listing {
    size_t self;
    const std::shared_ptr<OpenListing>& open;
    size_t base;  // length of the directory's path from the root and its "/"
    // Set once a status query has confirmed a listed regular file: the directory is searchable,
    // so the listing's types can be trusted for the rest of it.
    bool types_verified = false;
  };

  // Decides the entries of one buffer of directory records; admitted directories become work
  // items, admitted files are collected.
  void handle(Listing& listing, const char* buffer, size_t filled, ThreadState& state) {
    ListedEntries entries(buffer, filled);
    for (ListedEntry entry; entries.next(entry);) {
      const char* name = entry.name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      EntryType type = entry.type;
      if (type == EntryType::Unknown) {
        auto status = stat_at(listing.open->dir.handle(), name, Links::NoFollow);
        if (!status.ok()) continue;
        type = status.value->type;
      }
      bool is_dir = type == EntryType::Directory;
      // The fixed rule drops every child of the top-level ".git", so nothing below it can be
      // collected; listing it would only cost time.
      if (is_dir && listing.open->is_root && std::strcmp(name, ".git") == 0) continue;

      state.path.resize(listing.base);
      state.path.append(name);
      Decision decision = decide_entry(set_, state.path, is_dir);
      if (decision == Decision::Exclude) continue;
      if (decision == Decision::NoDecision &&
          decide_ignored(*listing.open->level, state.path, is_dir, state.scratch) ==
              IgnoreAnswer::Ignore) {
        continue;
      }
      if (is_dir) {
        push(listing.self, DirItem{.path = state.path,
                                   .level = listing.open->level,
                                   .fd = open_child(listing, name)});
      } else {
        collect(listing, name, type, state);
      }
    }
  }

  // Opens an admitted subdirectory relative to the open listing, which resolves one name
  // instead of the whole path again, while the walk holds fewer than `held_limit_` such
  // handles and has met no shortage; otherwise the item is opened by its path when it is taken
  // up. A failure here is left for that later open to meet again, so that it is handled in one
  // place.
  Fd open_child(Listing& listing, const char* name) {
    if (!prefetch_.load(std::memory_order_relaxed)) return Fd();
    if (held_.fetch_add(1) >= held_limit_) {
      held_.fetch_sub(1);
      return Fd();
    }
    auto opened = open_directory(listing.open->dir.handle(), name, Links::NoFollow);
    if (!opened.ok()) {
      held_.fetch_sub(1);
      return Fd();
    }
    return std::move(*opened.value);
  }

  // Collects regular files, and links whose target is one (every link, with `links_as_files_`).
  // The listing's type stands in for the status query of a regular file once one query in the
  // directory has agreed with it: a directory that can be listed but not searched fails that
  // query, and then every file in it is queried (and left out).
  void collect(Listing& listing, const char* name, EntryType type, ThreadState& state) {
    // As git records a link: whatever it points at, or nothing, it is a file of its own.
    const bool link_as_file = links_as_files_ && type == EntryType::Symlink;
    if (!link_as_file && (type != EntryType::Regular || !listing.types_verified)) {
      if (type != EntryType::Regular && type != EntryType::Symlink) return;
      auto status = stat_at(listing.open->dir.handle(), name);
      if (!status.ok()) return;
      if (type == EntryType::Regular) listing.types_verified = true;
      if (status.value->type != EntryType::Regular) return;
    }
    // A batch holds the files of one directory: a file of another hands the batch over first.
    const ListedDirectory* from = listing.open->files_here ? listing.open.get() : root_.get();
    if (state.found.directory().get() != from) {
      if (!state.found.empty()) sink_.take(state.found, listing.self);
      if (listing.open->files_here) {
        state.found.reset(listing.open);
      } else {
        state.found.reset(root_);
      }
    }
    if (from->skip == 0) {
      state.found.push(state.path);
    } else {
      state.full.clear();
      cwd_.join(state.path, state.full);
      state.found.push(state.full);
    }
    if (state.found.size() >= batch_) sink_.take(state.found, listing.self);
  }

  // Where the batches' files open from. Where descriptors are plentiful, their own directory's
  // listing handle, held until its last batch is done (a file then resolves one name), for as
  // many listings at once as `listings_` allows and until descriptors first run short; past
  // that, the root's handle, held until the last batch is done (its files then resolve from the
  // root, not from the whole text of their paths). Where descriptors are few, every
  // descriptor held beside the listings could be the one a listing or a read needs while they
  // run short: the files then open by their whole paths, joined to the root's text.
  void batch_directory(const std::shared_ptr<OpenListing>& root) {
    if (pin_root_) {
      root_ = root;
      return;
    }
    auto unpinned = std::make_shared<ListedDirectory>();
    unpinned->skip = root_size_;
    root_ = std::move(unpinned);
  }

  // Hands over the files found, and lets go of their directory.
  void hand_over(size_t self, ThreadState& state) {
    if (!state.found.empty()) sink_.take(state.found, self);
    state.found.reset(nullptr);
  }

  const PatternSet& set_;
  BatchSink& sink_;
  const bool links_as_files_;  // every symbolic link is collected, whatever it points at
  const size_t batch_;
  const CwdPrefix cwd_;     // the root's text, which joins paths from the root into whole ones
  const size_t root_size_;  // of the root's text and its "/": where a whole path's relative part
                            // begins
  // The root's listing, set before anything below the root is listed.
  std::shared_ptr<const ListedDirectory> root_;
  size_t queue_count_;
  std::unique_ptr<Queue[]> queues_;
  static constexpr size_t kHeldHandles = 256;
  static constexpr size_t kPinRootFree = 512;
  bool pin_root_ = true;
  size_t held_limit_ = kHeldHandles;
  // Listings held open by batches (see batch_directory).
  std::shared_ptr<HeldListings> listings_ = std::make_shared<HeldListings>(kHeldHandles);
  std::atomic<size_t> held_{0};
  std::atomic<bool> prefetch_{true};
  std::atomic<size_t> outstanding_{0};
  std::atomic<bool> done_{false};
  std::atomic<size_t> sleepers_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  FirstError failure_;
};

}  // namespace

size_t walker_threads(const HashGlobOptions& options) {
  size_t threads = options.concurrency.value_or(0);
  return threads == 0 ? 2 : threads;
}

WalkOptions walk_options(const HashGlobOptions& options) {
  return WalkOptions{options.cwd, options.gitignore, walker_threads(options), options.follow_links};
}

namespace {

// The one entry of a walk that lists nothing: `open_as` from the process's working directory,
// under the path `path`.
void hand_over_alone(BatchSink& sink, std::string open_as, std::string_view path) {
  auto alone = std::make_shared<ListedDirectory>();
  alone->open_as = std::move(open_as);
  FileBatch batch(std::move(alone));
  batch.push(path);
  sink.take(batch, 0);
}

}  // namespace

Status walk_matching_files(std::vector<std::string> globs, const WalkOptions& options,
                           BatchSink& sink, const StopRequest* stop) {
  if (stop_requested(stop)) return cancelled_error();
  TRY_ASSIGN(std::unique_ptr<PatternSet> set, compile_pattern_set(globs));
  const std::string& cwd = options.cwd;

  // A root of "-" is the name of standard input; only a file of that name can be collected.
  if (is_stdin_root(cwd)) {
    auto status = stat_at(kWorkingDirectory, "<stdin>");
    if (status.ok() && status.value->type == EntryType::Regular) {
      hand_over_alone(sink, "<stdin>", "<stdin>");
    }
    return ok_status();
  }

  // A cwd holding a NUL byte names no directory: its status query fails (fs.h).
  if (cwd.empty()) return ok_status();
  auto root = stat_at(kWorkingDirectory, cwd);
  if (!root.ok()) return ok_status();
  if (root.value->type != EntryType::Directory) {
    // The root itself, whose path from the root is empty.
    if (root.value->type == EntryType::Regular) hand_over_alone(sink, cwd, "");
    return ok_status();
  }

  TRY_ASSIGN(RuleFile global, build_global_rules(global_search_from_environment()));
  IgnoreScope scope(cwd, options.gitignore, std::move(global));
  TRY_ASSIGN(LevelRef ancestors, add_ancestor_levels(scope, initial_level(scope)));
  Walk walk(*set, sink, std::max<size_t>(1, options.threads), cwd, !options.follow_links, stop);
  walk.run(DirItem{.level = std::move(ancestors), .is_root = true});
  TRY(walk.take_error());
  return ok_status();
}

WalkSource walk_source(std::vector<std::string> globs, const HashGlobOptions& options) {
  WalkOptions walk = walk_options(options);
  size_t threads = walk.threads;
  return WalkSource{threads, [globs = std::move(globs), walk = std::move(walk)](
                                 BatchSink& sink, const StopRequest* stop) mutable {
                      return walk_matching_files(std::move(globs), walk, sink, stop);
                    }};
}

Result<std::unique_ptr<FileSet>> find_matching_files(std::vector<std::string> globs,
                                                     const HashGlobOptions& options,
                                                     const StopRequest* stop) {
  auto files = std::make_unique<FileSet>(options.cwd);
  PhaseControl control;
  control.stop = stop;
  control.on_walkers = true;
  TRY(run_phase<NoValue>(walk_source(std::move(globs), options), listed_only, *files, control));
  return files;
}

}  // namespace treesum
