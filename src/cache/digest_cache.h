// The digest cache: a file that keeps, for each file a call digested, its status (size,
// modification and change times in nanoseconds, inode, device, mode) and its digest, so that a
// later call may take the digest without reading the file while the status is unchanged.
//
// Trust. An entry is used only when the file's status now equals the one kept, the entry was
// made with the same recipe (digest kind and rule: line endings, links), and it is not racy. The
// status is always taken before the content is read (it is the open file's), so a change after the
// read moves the status on, unless it falls within the same timestamp tick as the status kept. Such
// an entry is racy: its modification or change time is not older than the moment its call began by
// a margin that covers the file system's timestamp granularity and the kernel's coarse clock
// (kFineMargin for times that carry nanoseconds, kCoarseMargin for whole-second times, which 1- and
// 2-second file systems keep). A racy entry is stored marked so, and is read again by every call
// until a call that began long enough after its times stores it unmarked. The moment the call
// began, not the moment the cache is written: in a call that runs for longer than the margin, a
// file changed right after it was read would otherwise be stored as safe.
//
// Limits of trust: a write through a shared memory mapping whose page is already dirty changes
// no timestamp (the kernel updates the times only on the first write fault after writeback), and
// a file system whose clock is not the local clock (a network file system) can make a recent
// change look old. Neither can be seen from the status.
//
// The file. Written whole and atomically (replace_file in fs.h): a reader sees the old file or
// the new one. Layout, little-endian, no padding:
//   header   "tscache\n" (8 bytes), format u32, version text (u8 length + bytes), the identity
//            of the call's `cwd` (device u64, inode u64), entry count u64
//   entries  path length u32, recipe u8, flags u8 (bit 0: racy), size u64, mtime ns i64,
//            ctime ns i64, inode u64, device u64, mode u32, digest (8 bytes for XXH3, 20 for a
//            git id), path bytes (the file's path from the call's root, as the phase keys it)
//   trailer  XXH3-64 of every byte before it
// Reading validates everything (magic, format, version, `cwd`, count, each field, the checksum,
// the exact length) and bounds the size (kMaxFileBytes): anything else is an empty cache. The
// file written holds the entries of the call's files only, so paths no longer selected drop out.
//
// Threads. open() and save() on the calling thread; lookup() and record() (through
// cached_digest) from any number of threads at once in between. Memory: the file's bytes, plus
// 21 to 37 bytes per entry for the index (two to four 8-byte slots, a 4-byte offset, a flag),
// plus the new entries' bytes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "common/thread.h"
#include "hasher/digest.h"

namespace treesum {

// A file's status as the cache compares it.
struct FileStatus {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint32_t mode = 0;

  bool operator==(const FileStatus&) const = default;
};

FileStatus status_of(const PathStatus& status);

enum class DigestKind : uint8_t { Xxh3 = 1, GitId = 2 };

// Which digest, over which content: the kind and the rule (line endings, links).
struct Recipe {
  DigestKind kind = DigestKind::Xxh3;
  DigestRule rule = kLibraryRule;

  // The kind in the low four bits; bit 4: line endings kept; bit 5: links not followed.
  uint8_t code() const {
    return static_cast<uint8_t>(static_cast<uint8_t>(kind) | !rule.normalize_line_endings << 4 |
                                !rule.follow_links << 5);
  }
  bool operator==(const Recipe&) const = default;
};

// A digest as stored: an XXH3 value (little-endian, 8 bytes) or a git id's SHA-1 (20 bytes).
struct StoredDigest {
  std::array<uint8_t, 20> bytes{};
  uint8_t size = 0;
};

StoredDigest stored_of(uint64_t xxh3);
// Of 40 lowercase hexadecimal characters; nullopt for anything else.
std::optional<StoredDigest> stored_of(std::string_view git_id);
uint64_t xxh3_of(const StoredDigest& digest);
std::string git_id_of(const StoredDigest& digest);

// Nanoseconds since the epoch, on the clock that stamps files (CLOCK_REALTIME).
int64_t clock_now_ns();

inline constexpr int64_t kFineMargin = 1'000'000'000;
inline constexpr int64_t kCoarseMargin = 3'000'000'000;
inline constexpr uint64_t kMaxFileBytes = uint64_t{2} << 30;

// What reading the file gave: Loaded, or why the cache is empty (for tests and tools).
enum class LoadState : uint8_t { Loaded, Missing, Unreadable, Oversized, Invalid, Foreign };

class DigestCache {
 public:
  // Reads the cache at `file` for a call whose paths resolve from `cwd`, which began at
  // `started` (clock_now_ns()). Never fails: any fault gives an empty cache (load_state()).
  static std::unique_ptr<DigestCache> open(std::string file, std::string_view cwd, int64_t started);

  LoadState load_state() const { return load_state_; }
  size_t loaded_entries() const { return offsets_.size(); }

  // The entry read for `key` (of any recipe and status), or kNone: with one, a status is worth
  // taking before the file is read. Any thread.
  uint32_t find(std::string_view key) const;
  static constexpr uint32_t kNone = UINT32_MAX;

  // The kept digest of entry `entry` (from find), when it has `recipe`, equals `status` and is
  // not racy; the entry is then kept for the next file too. Any thread.
  std::optional<StoredDigest> lookup(uint32_t entry, Recipe recipe, const FileStatus& status);
  std::optional<StoredDigest> lookup(std::string_view key, Recipe recipe,
                                     const FileStatus& status) {
    uint32_t entry = find(key);
    return entry == kNone ? std::nullopt : lookup(entry, recipe, status);
  }

  // Stores a new entry: `digest` of the content read after `status` was taken. Any thread.
  void record(std::string_view key, Recipe recipe, const FileStatus& status,
              const StoredDigest& digest);

  // Writes the file when its entries would differ from the file read (an entry added, changed
  // or no longer used, or the file was not a valid cache), else leaves it alone. Calling thread,
  // after every lookup and record. An error (Failure) says what failed; the call's
  // result stands whatever it says.
  Status save();

  // Whether save() found nothing to write (for tests).
  bool unchanged() const;

 private:
  DigestCache(std::string file, std::string cwd, int64_t started);
  void load();
  std::string_view path_at(uint32_t offset) const;
  // An index slot: the key hash's high half beside the entry's ordinal, so that a probe reads
  // an entry only when the halves agree.
  static constexpr uint64_t kEmptySlot = UINT64_MAX;
  static uint64_t slot_of(uint64_t hash, uint32_t ordinal) {
    return (hash & ~uint64_t{UINT32_MAX}) | ordinal;
  }
  static uint64_t tag_of(uint64_t value) { return value >> 32; }
  static uint32_t ordinal_of(uint64_t slot) { return static_cast<uint32_t>(slot); }
  bool racy(const FileStatus& status) const;

  const std::string file_;
  const std::string cwd_;
  const int64_t started_;
  std::optional<std::pair<uint64_t, uint64_t>> root_;  // cwd's device and inode

  LoadState load_state_ = LoadState::Missing;
  std::string bytes_;              // the file read; immutable after open()
  std::vector<uint32_t> offsets_;  // entry ordinal -> offset in bytes_
  std::vector<uint64_t> slots_;    // open addressing: slot_of(hash, ordinal), or kEmptySlot
  std::unique_ptr<std::atomic<uint8_t>[]> used_;  // per ordinal, set by lookup (relaxed)

  // New entries in file form, in stripes that threads pick by their id.
  struct alignas(64) Stripe {
    std::mutex mutex;
    std::string bytes;   // guarded by mutex
    size_t entries = 0;  // guarded by mutex
  };
  static constexpr size_t kStripes = 32;
  std::array<Stripe, kStripes> stripes_;
};

// The digest of the file at `path`, kept under `key` (its path relative to the call's `cwd`),
// through `cache` (nullable: then just `compute(path, nullptr)`). `compute(path, PathStatus*
// opened)` is a file digest of digest.h: a FileResult of uint64_t (XXH3) or GitDigest, filling
// `opened` with the status of the regular file it read. With an entry for the path, the status is
// taken first (relative to `path.dirfd`, of the link or of its target as the recipe's rule reads
// it), and a trusted entry answers. Otherwise the file is read, and a readable outcome is recorded
// with the status of the file as it was opened; a link digested as its target text is not kept (it
// costs one readlink). Any thread.
template <class Value, class Compute>
FileResult<Value> cached_digest(DigestCache* cache, const AnchoredPath& path, std::string_view key,
                                Recipe recipe, Compute&& compute) {
  if (cache == nullptr) return compute(path, nullptr);
  if (uint32_t entry = cache->find(key); entry != DigestCache::kNone) {
    Outcome<PathStatus> status = stat_at(
        path.dirfd, path.relative(), recipe.rule.follow_links ? Links::Follow : Links::NoFollow);
    if (status.ok()) {
      if (auto kept = cache->lookup(entry, recipe, status_of(*status.value))) {
        if constexpr (std::is_same_v<Value, uint64_t>) {
          return std::optional<Value>(xxh3_of(*kept));
        } else {
          return std::optional<Value>(git_id_of(*kept));
        }
      }
    }
  }
  PathStatus opened;
  FileResult<Value> outcome = compute(path, &opened);
  if (outcome.ok() && outcome.value() && opened.type == EntryType::Regular) {
    if constexpr (std::is_same_v<Value, uint64_t>) {
      cache->record(key, recipe, status_of(opened), stored_of(*outcome.value()));
    } else if (auto stored = stored_of(*outcome.value())) {
      cache->record(key, recipe, status_of(opened), *stored);
    }
  }
  return outcome;
}

// The file digest of `Value`'s kind (uint64_t: XXH3; GitDigest: the git id) under `rule`, through
// `cache` (nullable) as cached_digest says: the one per-file step of every hashing entry point.
template <class Value>
FileResult<Value> cached_file_digest(DigestCache* cache, const AnchoredPath& path,
                                     std::string_view key, DigestRule rule) {
  constexpr bool kXxh3 = std::is_same_v<Value, uint64_t>;
  const Recipe recipe{kXxh3 ? DigestKind::Xxh3 : DigestKind::GitId, rule};
  return cached_digest<Value>(cache, path, key, recipe,
                              [rule](const AnchoredPath& at, PathStatus* opened) {
                                if constexpr (kXxh3) {
                                  return file_xxh3_digest(at, ReadLimits{}, rule, opened);
                                } else {
                                  return file_git_digest(at, ReadLimits{}, rule, opened);
                                }
                              });
}

// The cache of one call, opened when `file` is given, at the call's start (before any status
// is taken); nullptr without one.
inline std::unique_ptr<DigestCache> open_call_cache(const std::optional<std::string>& file,
                                                    std::string_view cwd) {
  if (!file) return nullptr;
  return DigestCache::open(*file, cwd, clock_now_ns());
}

// save() of a call's cache (nullable), as the warning text a caller shows when it failed.
inline std::optional<std::string> save_call_cache(DigestCache* cache) {
  if (cache == nullptr) return std::nullopt;
  Status saved = cache->save();
  if (saved.ok()) return std::nullopt;
  return std::move(saved).error().message;
}

// Writes a call's cache on a thread of its own while the caller builds its result, once every
// lookup and record is done. One thread uses it; the cache must outlive finish().
class CacheSaver {
 public:
  CacheSaver() = default;
  CacheSaver(const CacheSaver&) = delete;
  CacheSaver& operator=(const CacheSaver&) = delete;
  ~CacheSaver() { finish(); }

  // Starts the write of `cache` (nullable: nothing to do); without a thread, finish() writes.
  void start(DigestCache* cache);
  // Waits for the write and returns its warning (save_call_cache); nullopt when nothing was
  // started.
  std::optional<std::string> finish();

 private:
  static void* run(void* saver);

  DigestCache* cache_ = nullptr;
  std::optional<ThreadHandle> thread_;
  std::optional<std::string> warning_;  // written by the thread, read after joining it
};

}  // namespace treesum
