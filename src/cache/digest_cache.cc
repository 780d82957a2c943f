/*
 * Loads the digest cache into one string, indexes its entries in place and writes a new file when
 * the set of entries has changed. Loading validates every entry and records its offset, and a hash
 * table then maps each path to an entry number, so lookups parse entries straight out of the
 * loaded bytes. A successful lookup flags its entry as used, while new digests are appended in
 * file form to per-thread stripes. Saving joins the flagged entries and the stripes under a fresh
 * header and checksum, so it must follow the last lookup and record. The saver at the end runs
 * that step on a thread, or inline when no thread starts.
 */
#include "cache/digest_cache.h"

#include <time.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "common/first_error.h"
#include "hasher/xxh3.h"

#ifndef TREESUM_VERSION
// This text goes into the header and must match on load, so builds that fall back to "unknown"
// accept each other's files. Its length is stored in one byte, so a defined version must stay
// within 255 bytes.
#define TREESUM_VERSION "unknown"
#endif

namespace treesum {
namespace {

constexpr std::string_view kMagic("tscache\n", 8);
constexpr uint32_t kFormat = 1;
constexpr std::string_view kVersion(TREESUM_VERSION);
constexpr uint8_t kRacy = 1;
// Path length, recipe, flags, size, mtime, ctime, inode, device, mode; then digest and path.
constexpr size_t kFixedBytes = 4 + 1 + 1 + 8 + 8 + 8 + 8 + 8 + 4;
constexpr size_t kChecksumBytes = 8;

static_assert(std::endian::native == std::endian::little, "the cache file is little-endian");

// Only the low four bits choose the size. Zero means an unknown kind, which valid_recipe turns
// into a rejection.
size_t digest_size(uint8_t recipe_code) {
  switch (recipe_code & 0x0f) {
    case static_cast<uint8_t>(DigestKind::Xxh3):
      return 8;
    case static_cast<uint8_t>(DigestKind::GitId):
      return 20;
    default:
      return 0;
  }
}

// Bits 6 and 7 must be clear: 0x31 (XXH3 with both rule bits set) passes, while 0x41 fails.
bool valid_recipe(uint8_t code) {
  return digest_size(code) != 0 && (code & ~uint8_t{0x3f}) == 0;
}

// Callers spell out T, so the width in the file is fixed by the call and not by the type of the
// argument.
template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads fixed-size values from a byte range; every read past its end fails the reader for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Returns zero once the reader has failed, so a caller may read a whole group of fields and
  // check ok() once at the end. at_ never passes the end of the range, which keeps the subtraction
  // from wrapping.
  template <class T>
  T take() {
    T value{};
    if (!ok_ || bytes_.size() - at_ < sizeof value) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  // The view points into the range being read and is valid only as long as those bytes stay where
  // they are.
  std::string_view take_bytes(size_t size) {
    if (!ok_ || bytes_.size() - at_ < size) {
      ok_ = false;
      return {};
    }
    std::string_view out = bytes_.substr(at_, size);
    at_ += size;
    return out;
  }
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// One entry of the file, as read from it.
struct Entry {
  uint8_t recipe = 0;
  uint8_t flags = 0;
  FileStatus status;
  std::string_view digest;
  std::string_view path;
};

// The order here must match append_entry, and the fixed fields must add up to kFixedBytes (50).
// The recipe has to be read before the digest because it gives the digest's length: an XXH3 entry
// for "a.txt" takes 50 + 8 + 5 = 63 bytes. Nothing is validated here; load checks the reader and
// valid_entry.
Entry read_entry(Reader& reader) {
  Entry entry;
  auto path_size = reader.take<uint32_t>();
  entry.recipe = reader.take<uint8_t>();
  entry.flags = reader.take<uint8_t>();
  entry.status.size = reader.take<uint64_t>();
  entry.status.mtime_ns = reader.take<int64_t>();
  entry.status.ctime_ns = reader.take<int64_t>();
  entry.status.inode = reader.take<uint64_t>();
  entry.status.device = reader.take<uint64_t>();
  entry.status.mode = reader.take<uint32_t>();
  entry.digest = reader.take_bytes(digest_size(entry.recipe));
  entry.path = reader.take_bytes(path_size);
  return entry;
}

// Rejects field values that the format does not allow even when the checksum matches. An unknown
// recipe, which read_entry takes as having an empty digest, is caught here.
bool valid_entry(const Entry& entry) {
  return valid_recipe(entry.recipe) && (entry.flags & ~kRacy) == 0 &&
         ((entry.status.mode & kModeTypeMask) == kModeRegular ||
          (entry.status.mode & kModeTypeMask) == kModeSymlink) &&
         entry.status.size <= uint64_t{INT64_MAX};
}

// Writes exactly what read_entry reads, so a change to one needs the same change in the other, in
// kFixedBytes and in kFormat.
void append_entry(std::string& out, std::string_view key, Recipe recipe, uint8_t flags,
                  const FileStatus& status, const StoredDigest& digest) {
  put<uint32_t>(out, static_cast<uint32_t>(key.size()));
  put<uint8_t>(out, recipe.code());
  put<uint8_t>(out, flags);
  put<uint64_t>(out, status.size);
  put<int64_t>(out, status.mtime_ns);
  put<int64_t>(out, status.ctime_ns);
  put<uint64_t>(out, status.inode);
  put<uint64_t>(out, status.device);
  put<uint32_t>(out, status.mode);
  out.append(reinterpret_cast<const char*>(digest.bytes.data()), digest.size);
  out.append(key);
}

// The low bits of the hash choose the first slot and the high 32 bits become the slot's tag, so
// the two parts filter independently.
uint64_t hash_of(std::string_view key) {
  return xxh3_digest(key);
}

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Uppercase digits give -1 too, so a git id has a single accepted spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Folds seconds and nanoseconds into one number, so 5 s and 7 ns become 5000000007 and times
// compare as plain integers.
FileStatus status_of(const PathStatus& status) {
  FileStatus out;
  out.size = status.size;
  out.mtime_ns = status.mtime_seconds * 1'000'000'000 + status.mtime_nanoseconds;
  out.ctime_ns = status.ctime_seconds * 1'000'000'000 + status.ctime_nanoseconds;
  out.inode = status.inode;
  out.device = status.device;
  out.mode = status.mode;
  return out;
}

// Fills the first 8 bytes in host order, which the assertion above fixes as little-endian; the
// other 12 stay zero.
StoredDigest stored_of(uint64_t xxh3) {
  StoredDigest digest;
  std::memcpy(digest.bytes.data(), &xxh3, sizeof xxh3);
  digest.size = sizeof xxh3;
  return digest;
}

// The length is checked first, so both indexes in the loop stay within the text.
std::optional<StoredDigest> stored_of(std::string_view git_id) {
  StoredDigest digest;
  if (git_id.size() != 2 * digest.bytes.size()) return std::nullopt;
  for (size_t i = 0; i < digest.bytes.size(); ++i) {
    int high = hex_value(git_id[2 * i]);
    int low = hex_value(git_id[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first character of a pair is the high half: "a3" gives 10 << 4 | 3 = 163.
    digest.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  digest.size = static_cast<uint8_t>(digest.bytes.size());
  return digest;
}

// Reads the first 8 bytes without looking at the size, so the digest must be an XXH3 one.
uint64_t xxh3_of(const StoredDigest& digest) {
  uint64_t value = 0;
  std::memcpy(&value, digest.bytes.data(), sizeof value);
  return value;
}

// Formats all 20 bytes whatever the size says, so it is meant for git ids only.
std::string git_id_of(const StoredDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * digest.bytes.size(), '0');
  for (size_t i = 0; i < digest.bytes.size(); ++i) {
    text[2 * i] = kHex[digest.bytes[i] >> 4];
    text[2 * i + 1] = kHex[digest.bytes[i] & 15];
  }
  return text;
}

int64_t clock_now_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

DigestCache::DigestCache(std::string file, std::string cwd, int64_t started)
    : file_(std::move(file)), cwd_(std::move(cwd)), started_(started) {}

std::unique_ptr<DigestCache> DigestCache::open(std::string file, std::string_view cwd,
                                               int64_t started) {
  std::unique_ptr<DigestCache> cache(new DigestCache(std::move(file), std::string(cwd), started));
  // The identity must be known before load, which compares it with the one in the file. If the
  // directory cannot be examined root_ stays empty: load then accepts no file, and save reports an
  // error when it has something to write.
  Outcome<PathStatus> root =
      stat_at(kWorkingDirectory, cwd.empty() ? std::string(".") : cache->cwd_);
  if (root.ok()) cache->root_.emplace(root.value->device, root.value->inode);
  cache->load();
  return cache;
}

void DigestCache::load() {
  Outcome<std::string> read = read_file(file_, kMaxFileBytes);
  if (!read.ok()) {
    // A file that does not exist yet is told apart from one that cannot be read; the cache is
    // empty in either case.
    load_state_ = read.error == ENOENT  ? LoadState::Missing
                  : read.error == EFBIG ? LoadState::Oversized
                                        : LoadState::Unreadable;
    return;
  }
  std::string bytes = std::move(*read.value);
  // Clearing the offsets drops entries already accepted before the fault. The slots are not built
  // yet, so find answers kNone for every key.
  auto invalid = [&](LoadState state) {
    load_state_ = state;
    offsets_.clear();
  };
  if (bytes.size() < kMagic.size() + kChecksumBytes) return invalid(LoadState::Invalid);
  std::string_view body(bytes.data(), bytes.size() - kChecksumBytes);
  uint64_t checksum = 0;
  std::memcpy(&checksum, bytes.data() + body.size(), sizeof checksum);
  // The checksum is compared before any field is interpreted, so a truncated or damaged file stops
  // here.
  if (xxh3_digest(body) != checksum) return invalid(LoadState::Invalid);

  Reader reader(body);
  if (reader.take_bytes(kMagic.size()) != kMagic) return invalid(LoadState::Invalid);
  if (reader.take<uint32_t>() != kFormat) return invalid(LoadState::Foreign);
  auto version_size = reader.take<uint8_t>();
  if (reader.take_bytes(version_size) != kVersion) return invalid(LoadState::Foreign);
  auto device = reader.take<uint64_t>();
  auto inode = reader.take<uint64_t>();
  auto count = reader.take<uint64_t>();
  if (!reader.ok()) return invalid(LoadState::Invalid);
  // Keys are paths below the working directory, so under another directory the same key would name
  // a different file.
  if (!root_ || *root_ != std::pair(device, inode)) return invalid(LoadState::Foreign);
  // Every entry takes at least kFixedBytes, so a larger count cannot be true. Checking it first
  // keeps the reserve below from asking for memory the file could never fill.
  if (count > (body.size() - reader.at()) / kFixedBytes) return invalid(LoadState::Invalid);

  offsets_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    size_t at = reader.at();
    Entry entry = read_entry(reader);
    if (!reader.ok() || !valid_entry(entry)) return invalid(LoadState::Invalid);
    // The offset fits 32 bits because read_file is limited to kMaxFileBytes, 2 GiB.
    offsets_.push_back(static_cast<uint32_t>(at));
  }
  if (!reader.at_end()) return invalid(LoadState::Invalid);

  // path_at reads from bytes_, so the move must come before the index is built. The offsets stay
  // right because they count from the start of the string.
  bytes_ = std::move(bytes);
  // A power of two lets a mask replace the modulo, and at least twice the entry count leaves empty
  // slots that end every probe: 9 entries get 32 slots.
  size_t capacity = 16;
  while (capacity < 2 * offsets_.size()) capacity *= 2;
  slots_.assign(capacity, kEmptySlot);
  for (uint32_t ordinal = 0; ordinal < offsets_.size(); ++ordinal) {
    std::string_view key = path_at(offsets_[ordinal]);
    uint64_t hash = hash_of(key);
    // A path kept twice (a name given twice to one call) keeps its last entry; the other is
    // left unused and so dropped when the file is written next.
    for (size_t slot = hash & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
      uint64_t held = slots_[slot];
      if (held == kEmptySlot) {
        slots_[slot] = slot_of(hash, ordinal);
        break;
      }
      if (tag_of(held) == tag_of(hash) && path_at(offsets_[ordinal_of(held)]) == key) {
        slots_[slot] = slot_of(hash, ordinal);
        break;
      }
    }
  }
  // The flags start at zero, so an entry that no lookup accepts is dropped by save.
  used_ = std::make_unique<std::atomic<uint8_t>[]>(offsets_.size());
  load_state_ = LoadState::Loaded;
}

// Does no range checks and relies on load having validated the entry. For an XXH3 entry at offset
// 100 the path starts at 100 + 50 + 8 = 158.
std::string_view DigestCache::path_at(uint32_t offset) const {
  uint32_t size = 0;
  std::memcpy(&size, bytes_.data() + offset, sizeof size);
  size_t digest = digest_size(static_cast<uint8_t>(bytes_[offset + sizeof size]));
  return std::string_view(bytes_).substr(offset + kFixedBytes + digest, size);
}

uint32_t DigestCache::find(std::string_view key) const {
  // Without a loaded file there are no slots, and the mask below would wrap to all ones.
  if (slots_.empty()) return kNone;
  size_t mask = slots_.size() - 1;
  uint64_t hash = hash_of(key);
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    uint64_t held = slots_[slot];
    if (held == kEmptySlot) return kNone;
    if (tag_of(held) == tag_of(hash) && path_at(offsets_[ordinal_of(held)]) == key) {
      return ordinal_of(held);
    }
  }
}

// The later of the two times decides. With a start at 100 s, a fine time of 99.5 s is racy and
// 98.9 s is not; whole-second times are racy from 97 s on. Times after the start are racy as well.
bool DigestCache::racy(const FileStatus& status) const {
  constexpr int64_t kSecond = 1'000'000'000;
  bool whole_seconds = status.mtime_ns % kSecond == 0 && status.ctime_ns % kSecond == 0;
  int64_t margin = whole_seconds ? kCoarseMargin : kFineMargin;
  return std::max(status.mtime_ns, status.ctime_ns) >= started_ - margin;
}

std::optional<StoredDigest> DigestCache::lookup(uint32_t ordinal, Recipe recipe,
                                                const FileStatus& status) {
  Reader at(std::string_view(bytes_).substr(offsets_[ordinal]));
  Entry entry = read_entry(at);
  // A refused entry stays unflagged, so save leaves it out and the digest recorded after the fresh
  // read takes its place.
  if (entry.recipe != recipe.code() || (entry.flags & kRacy) != 0 || entry.status != status) {
    return std::nullopt;
  }
  // Relaxed order is enough because the flag guards no other data and is read only after the
  // lookups are over.
  used_[ordinal].store(1, std::memory_order_relaxed);
  StoredDigest digest;
  std::memcpy(digest.bytes.data(), entry.digest.data(), entry.digest.size());
  digest.size = static_cast<uint8_t>(entry.digest.size());
  return digest;
}

void DigestCache::record(std::string_view key, Recipe recipe, const FileStatus& status,
                         const StoredDigest& digest) {
  // Different threads may land on the same stripe, which is why each one still has a mutex.
  Stripe& stripe = stripes_[std::hash<std::thread::id>()(std::this_thread::get_id()) % kStripes];
  std::lock_guard lock(stripe.mutex);
  append_entry(stripe.bytes, key, recipe, racy(status) ? kRacy : 0, status, digest);
  ++stripe.entries;
}

// Takes no locks, so no record may be running. An entry shadowed by a later one for the same path
// is never flagged, so it makes this false and gets the file rewritten.
bool DigestCache::unchanged() const {
  if (load_state_ != LoadState::Loaded) return false;
  for (const Stripe& stripe : stripes_) {
    if (stripe.entries != 0) return false;
  }
  for (size_t i = 0; i < offsets_.size(); ++i) {
    if (used_[i].load(std::memory_order_relaxed) == 0) return false;
  }
  return true;
}

Status DigestCache::save() {
  if (unchanged()) return ok_status();
  if (!root_) {
    return failure_error("failed to write the digest cache `" + file_ +
                         "`: the working directory cannot be found");
  }
  uint64_t count = 0;
  for (const Stripe& stripe : stripes_) count += stripe.entries;
  // The pieces are views into the header, the loaded bytes, the stripes and the checksum, none of
  // which may change or go away before replace_file returns.
  std::vector<std::string_view> pieces;
  std::string header;
  header.append(kMagic);
  put<uint32_t>(header, kFormat);
  put<uint8_t>(header, static_cast<uint8_t>(kVersion.size()));
  header.append(kVersion);
  put<uint64_t>(header, root_->first);
  put<uint64_t>(header, root_->second);
  size_t count_at = header.size();
  // Holds the place of the count, which is known only after the runs below have been collected.
  put<uint64_t>(header, 0);
  pieces.push_back(header);
  // The entries still in use, as runs of the file read.
  std::string_view kept(bytes_);
  // Adjacent used entries become one piece without copying. With entries 0, 1 and 3 used out of
  // four, the pieces span offsets 0 to 2 and offset 3 to the end.
  for (size_t i = 0; i < offsets_.size();) {
    if (used_[i].load(std::memory_order_relaxed) == 0) {
      ++i;
      continue;
    }
    size_t begin = offsets_[i];
    while (i < offsets_.size() && used_[i].load(std::memory_order_relaxed) != 0) {
      ++count;
      ++i;
    }
    // The last run must stop before the old checksum, which still sits at the end of bytes_.
    size_t end = i < offsets_.size() ? offsets_[i] : bytes_.size() - kChecksumBytes;
    pieces.push_back(kept.substr(begin, end - begin));
  }
  std::memcpy(header.data() + count_at, &count, sizeof count);
  pieces[0] = header;
  // New entries go after the kept ones, and load lets the last entry for a path win.
  for (const Stripe& stripe : stripes_) {
    if (!stripe.bytes.empty()) pieces.push_back(stripe.bytes);
  }
  Xxh3Stream checksum;
  for (std::string_view piece : pieces) checksum.update(piece.data(), piece.size());
  uint64_t sum = checksum.digest();
  pieces.emplace_back(reinterpret_cast<const char*>(&sum), sizeof sum);
  if (auto failure = replace_file(file_, pieces)) {
    return failure_error("failed to write the digest cache `" + file_ + "` (" + failure->step +
                         "): " + std::strerror(failure->error));
  }
  return ok_status();
}

void CacheSaver::start(DigestCache* cache) {
  // Completes any earlier write first, since the saver tracks one cache and one thread; a warning
  // from that write is discarded.
  finish();
  cache_ = cache;
  if (cache_ == nullptr) return;
  ThreadHandle thread;
  // The write is the call's own work, at the weight of the thread that waits for it.
  if (start_thread(&thread, "treesum-cache", Priority::Foreground, run, this)) thread_ = thread;
}

// Clearing cache_ makes a second call, such as the destructor's, return at once without writing
// again.
std::optional<std::string> CacheSaver::finish() {
  if (cache_ == nullptr) return std::nullopt;
  if (thread_) {
    // The join must come before warning_ is read, because the thread writes it without a lock.
    join_thread(*thread_);
    thread_.reset();
  } else {
    warning_ = save_call_cache(cache_);
  }
  cache_ = nullptr;
  return std::exchange(warning_, std::nullopt);
}

void* CacheSaver::run(void* argument) {
  auto* saver = static_cast<CacheSaver*>(argument);
  // No exception may leave the thread: out of memory, the write is what fails.
  try {
    saver->warning_ = save_call_cache(saver->cache_);
  } catch (...) {
    // Building the message allocates too, so it can throw in turn; the write then ends without a
    // warning.
    try {
      saver->warning_ = "failed to write the digest cache: " + error_of_current_exception().message;
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace treesum
