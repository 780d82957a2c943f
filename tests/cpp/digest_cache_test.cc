#include "cache/digest_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/options.h"
#include "hasher/digest.h"
#include "phase/digests.h"
#include "temp_tree.h"

namespace treesum {
namespace {

using testing_support::TempTree;

constexpr Recipe kXxh3{DigestKind::Xxh3, kLibraryRule};
constexpr Recipe kGit{DigestKind::GitId, kLibraryRule};
// A call that begins long after every file of a test was written: no entry is racy.
int64_t later() {
  return clock_now_ns() + 100 * kCoarseMargin;
}

// The key of a test's file: its name below the fixture's root (every test works at the root).
std::string key_below(const std::string& full) {
  return full.substr(full.find('/', std::string("/tmp/treesum-test-").size()) + 1);
}

// The digest of `full` through `cache`, as a text (XXH3 in decimal, or the git id), or "null";
// `reads` counts the files actually read.
std::string digest_through(DigestCache* cache, const std::string& full, Recipe recipe,
                           int* reads = nullptr) {
  AnchoredPath path(full);
  if (recipe.kind == DigestKind::Xxh3) {
    auto outcome = cached_digest<uint64_t>(
        cache, path, key_below(full), recipe, [&](const AnchoredPath& p, PathStatus* s) {
          if (reads) ++*reads;
          return file_xxh3_digest(p, ReadLimits{}, recipe.rule, s);
        });
    EXPECT_TRUE(outcome.ok());
    return outcome.ok() && outcome.value() ? std::to_string(*outcome.value()) : "null";
  }
  auto outcome = cached_digest<GitDigest>(cache, path, key_below(full), recipe,
                                          [&](const AnchoredPath& p, PathStatus* s) {
                                            if (reads) ++*reads;
                                            return file_git_digest(p, ReadLimits{}, recipe.rule, s);
                                          });
  EXPECT_TRUE(outcome.ok());
  return outcome.ok() && outcome.value() ? *outcome.value() : "null";
}

std::string uncached(const std::string& full, Recipe recipe) {
  return digest_through(nullptr, full, recipe);
}

FileStatus status_at(const std::string& full) {
  Outcome<PathStatus> status = stat_at(kWorkingDirectory, full);
  EXPECT_TRUE(status.ok()) << full;
  return status.ok() ? status_of(*status.value) : FileStatus{};
}

// One call over `names` below the tree's root: every digest checked against an uncached read;
// returns how many files were read.
int run_call(const TempTree& tree, const std::string& cache_file,
             const std::vector<std::string>& names, Recipe recipe, int64_t started) {
  auto cache = DigestCache::open(cache_file, tree.root(), started);
  int reads = 0;
  for (const std::string& name : names) {
    std::string full = tree.path(name);
    EXPECT_EQ(digest_through(cache.get(), full, recipe, &reads), uncached(full, recipe)) << name;
  }
  Status saved = cache->save();
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
  return reads;
}

TEST(DigestCache, SecondCallReadsNothingAndWritesNothing) {
  TempTree tree;
  std::vector<std::string> names = {"a.txt", "dir/b.bin", "dir/deeper/c", "empty", "link"};
  tree.write("a.txt", "one\r\ntwo\r\n");
  tree.symlink("a.txt", "link");
  tree.write("dir/b.bin", std::string("\0\1\2\r\n", 5));
  tree.write("dir/deeper/c", std::string(3 << 20, 'x'));
  tree.write("empty", "");
  std::string file = tree.path("cache");
  // Each recipe in turn replaces the other's entries. The stored rule digests the link itself,
  // which is not kept: it is read (one readlink) on every call.
  for (Recipe recipe : {kXxh3, kGit, Recipe{DigestKind::GitId, kStoredRule}}) {
    SCOPED_TRACE(recipe.code());
    const int links_read = recipe.rule.follow_links ? 0 : 1;
    int64_t started = later();
    EXPECT_EQ(run_call(tree, file, names, recipe, started), 5);
    struct stat written;
    ASSERT_EQ(::stat(file.c_str(), &written), 0);
    EXPECT_EQ(run_call(tree, file, names, recipe, started), links_read);
    auto again = DigestCache::open(file, tree.root(), started);
    EXPECT_EQ(again->load_state(), LoadState::Loaded);
    EXPECT_EQ(again->loaded_entries(), 5u - links_read);
    struct stat kept;
    ASSERT_EQ(::stat(file.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, written.st_ino) << "an unchanged cache was written again";
  }
}

// When an entry answers: a stored (fake) digest comes back only for the same recipe, the same
// status in every field and an entry that was not racy when it was stored.
TEST(DigestCache, TrustsOnlyAnEqualStatusOfTheSameRecipeThatIsNotRacy) {
  TempTree tree;
  std::string full = tree.write("f", "content");
  std::string file = tree.path("cache");
  const FileStatus real = status_at(full);
  const StoredDigest fake = stored_of(42);
  struct Case {
    const char* name;
    void (*change)(FileStatus&);
    Recipe stored_recipe;
    Recipe asked_recipe;
    bool racy_call;
    bool trusted;
  };
  const Case cases[] = {
      {"same", [](FileStatus&) {}, kXxh3, kXxh3, false, true},
      {"size", [](FileStatus& s) { s.size += 1; }, kXxh3, kXxh3, false, false},
      {"mtime", [](FileStatus& s) { s.mtime_ns += 1; }, kXxh3, kXxh3, false, false},
      {"ctime", [](FileStatus& s) { s.ctime_ns -= 1; }, kXxh3, kXxh3, false, false},
      {"inode", [](FileStatus& s) { s.inode ^= 1; }, kXxh3, kXxh3, false, false},
      {"device", [](FileStatus& s) { s.device ^= 1; }, kXxh3, kXxh3, false, false},
      {"mode", [](FileStatus& s) { s.mode ^= 0100; }, kXxh3, kXxh3, false, false},
      {"other kind", [](FileStatus&) {}, kGit, kXxh3, false, false},
      {"raw rule", [](FileStatus&) {}, Recipe{DigestKind::Xxh3, kStoredRule}, kXxh3, false, false},
      {"racy", [](FileStatus&) {}, kXxh3, kXxh3, true, false},
  };
  for (const Case& c : cases) {
    FileStatus stored = real;
    c.change(stored);
    ::unlink(file.c_str());
    int64_t started = c.racy_call ? clock_now_ns() : later();
    auto writer = DigestCache::open(file, tree.root(), started);
    writer->record(
        "f", c.stored_recipe, stored,
        c.stored_recipe.kind == DigestKind::Xxh3 ? fake : *stored_of(std::string(40, 'a')));
    ASSERT_TRUE(writer->save().ok()) << c.name;
    auto reader = DigestCache::open(file, tree.root(), later());
    EXPECT_EQ(reader->load_state(), LoadState::Loaded) << c.name;
    std::string got = digest_through(reader.get(), full, c.asked_recipe);
    EXPECT_EQ(got, c.trusted ? "42" : uncached(full, c.asked_recipe)) << c.name;
  }
}

// Where the thousand-round tests keep their cache: a memory file system when there is one, so
// that each round's sync costs little (the files digested stay in the test's tree).
std::string fast_cache_file(const TempTree& tree) {
  struct stat st;
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm/treesum-cache-test-" + std::to_string(::getpid());
  }
  return tree.path("cache");
}

// A change right after the cache was written, within the same timestamp tick: a write through a
// shared mapping whose page is already dirty changes no timestamp, so the status stays the same
// while the content changes. The entry is racy (its times are recent), so the next call reads
// the file again.
TEST(DigestCache, RacyEntriesAreReadAgainOverAThousandRounds) {
  TempTree tree;
  constexpr size_t kSize = 4096;
  std::string full = tree.write("mapped", std::string(kSize, 'a'));
  std::string file = fast_cache_file(tree);
  int fd = ::open(full.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto* map = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  map[0] = 'b';
  int wrong = 0;
  int same_status = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string content(kSize, static_cast<char>('a' + round % 26));
    ASSERT_EQ(::pwrite(fd, content.data(), kSize, 0), static_cast<ssize_t>(kSize));
    FileStatus written = status_at(full);
    {
      auto cache = DigestCache::open(file, tree.root(), clock_now_ns());
      if (digest_through(cache.get(), full, kXxh3) != std::to_string(xxh3_digest(content))) ++wrong;
      ASSERT_TRUE(cache->save().ok());
    }
    map[round % kSize] = '!';
    if (status_at(full) == written) ++same_status;
    auto cache = DigestCache::open(file, tree.root(), clock_now_ns());
    if (digest_through(cache.get(), full, kXxh3) !=
        std::to_string(xxh3_digest(std::string_view(map, kSize))))
      ++wrong;
    ASSERT_TRUE(cache->save().ok());
  }
  ::munmap(map, kSize);
  ::close(fd);
  ::unlink(file.c_str());
  EXPECT_EQ(wrong, 0);
  // Otherwise the writes moved the times on, and the rounds tested the status, not the rule.
  EXPECT_GT(same_status, 900);
}

// A file replaced by another of the same size with its modification time set back: the new
// inode (and change time) must show, even where no entry is racy.
TEST(DigestCache, ReplacedFileOfTheSameSizeAndTimeIsReadAgainOverAThousandRounds) {
  TempTree tree;
  std::string full = tree.write("f", "round-0000");
  std::string next = tree.path("f.next");
  std::string file = fast_cache_file(tree);
  const FileStatus first = status_at(full);
  int wrong = 0;
  for (int round = 1; round <= 1000; ++round) {
    auto cache = DigestCache::open(file, tree.root(), later());
    std::string content = "round-" + std::string(4 - std::to_string(round % 10000).size(), '0') +
                          std::to_string(round % 10000);
    tree.write("f.next", content);
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {first.mtime_ns / 1'000'000'000, first.mtime_ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(next.c_str(), full.c_str()), 0);
    if (digest_through(cache.get(), full, kGit) != git_blob_digest(content)) ++wrong;
    ASSERT_TRUE(cache->save().ok());
  }
  ::unlink(file.c_str());
  EXPECT_EQ(wrong, 0);
}

// A valid cache of two entries, and its bytes.
std::string two_entry_cache(const TempTree& tree, const std::string& file) {
  tree.write("a", "alpha");
  tree.write("b", "beta");
  ::unlink(file.c_str());
  run_call(tree, file, {"a", "b"}, kXxh3, later());
  return tree.read("cache");
}

void expect_empty_then_rewritten(const TempTree& tree, const std::string& file, LoadState expected,
                                 const std::string& what) {
  auto cache = DigestCache::open(file, tree.root(), later());
  EXPECT_EQ(cache->load_state(), expected) << what;
  EXPECT_EQ(cache->loaded_entries(), 0u) << what;
  EXPECT_EQ(run_call(tree, file, {"a", "b"}, kXxh3, later()), 2) << what;
  auto after = DigestCache::open(file, tree.root(), later());
  EXPECT_EQ(after->load_state(), LoadState::Loaded) << what;
  EXPECT_EQ(after->loaded_entries(), 2u) << what;
}

TEST(DigestCache, TruncatedOrBitFlippedFilesAreEmptyAndRewritten) {
  TempTree tree;
  std::string file = tree.path("cache");
  std::string valid = two_entry_cache(tree, file);
  ASSERT_GT(valid.size(), 100u);
  for (size_t size = 0; size < valid.size(); ++size) {
    tree.write("cache", valid.substr(0, size));
    auto cache = DigestCache::open(file, tree.root(), later());
    EXPECT_NE(cache->load_state(), LoadState::Loaded) << "cut at " << size;
  }
  for (size_t bit = 0; bit < valid.size() * 8; ++bit) {
    std::string flipped = valid;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << bit % 8));
    tree.write("cache", flipped);
    auto cache = DigestCache::open(file, tree.root(), later());
    EXPECT_EQ(cache->load_state(), LoadState::Invalid) << "bit " << bit;
  }
  tree.write("cache", valid.substr(0, valid.size() / 2));
  expect_empty_then_rewritten(tree, file, LoadState::Invalid, "truncated");
}

// Valid checksums over foreign content: another format, another version, another directory.
TEST(DigestCache, ForeignFilesAreEmptyAndRewritten) {
  TempTree tree;
  std::string file = tree.path("cache");
  std::string valid = two_entry_cache(tree, file);
  auto resealed = [](std::string bytes) {
    uint64_t sum = xxh3_digest(std::string_view(bytes.data(), bytes.size() - 8));
    std::memcpy(bytes.data() + bytes.size() - 8, &sum, 8);
    return bytes;
  };
  std::string other_format = valid;
  other_format[8] = 2;
  tree.write("cache", resealed(other_format));
  expect_empty_then_rewritten(tree, file, LoadState::Foreign, "format");
  std::string other_version = valid;
  other_version[13] = static_cast<char>(other_version[13] ^ 1);
  tree.write("cache", resealed(other_version));
  expect_empty_then_rewritten(tree, file, LoadState::Foreign, "version");
  tree.mkdir("elsewhere");
  tree.write("elsewhere/a", "alpha");
  {
    auto cache = DigestCache::open(file, tree.path("elsewhere"), later());
    EXPECT_EQ(cache->load_state(), LoadState::Foreign) << "another cwd";
  }
  tree.write("cache", "not a cache at all, but long enough to have a checksum");
  expect_empty_then_rewritten(tree, file, LoadState::Invalid, "garbage");
  ::unlink(file.c_str());
  expect_empty_then_rewritten(tree, file, LoadState::Missing, "missing");
}

TEST(DigestCache, OversizedFileIsNotReadAndIsRewritten) {
  TempTree tree;
  std::string file = tree.path("cache");
  two_entry_cache(tree, file);
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kMaxFileBytes + 1)), 0);
  expect_empty_then_rewritten(tree, file, LoadState::Oversized, "oversized");
}

TEST(DigestCache, FilesNoLongerSelectedAreDropped) {
  TempTree tree;
  std::string file = tree.path("cache");
  for (const char* name : {"a", "b", "c"}) tree.write(name, name);
  run_call(tree, file, {"a", "b", "c"}, kXxh3, later());
  EXPECT_EQ(run_call(tree, file, {"a", "c"}, kXxh3, later()), 0);
  auto cache = DigestCache::open(file, tree.root(), later());
  EXPECT_EQ(cache->loaded_entries(), 2u);
  // A file that became unreadable (here: removed) drops out as well.
  ::unlink(tree.path("c").c_str());
  run_call(tree, file, {"a", "c"}, kXxh3, later());
  EXPECT_EQ(DigestCache::open(file, tree.root(), later())->loaded_entries(), 1u);
}

// Other digest kinds alternate on one file: each call gets its own kind's digests.
TEST(DigestCache, DigestKindsNeverMix) {
  TempTree tree;
  std::string file = tree.path("cache");
  tree.write("a", "alpha\r\n");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run_call(tree, file, {"a"}, kXxh3, later()), 1);
    EXPECT_EQ(run_call(tree, file, {"a"}, kGit, later()), 1);
  }
}

TEST(DigestCache, UnwritableCacheFailsOnlyTheSave) {
  TempTree tree;
  tree.write("a", "alpha");
  tree.write("not-a-dir", "");
  tree.mkdir("locked");
  ::chmod(tree.path("locked").c_str(), 0555);
  struct Case {
    std::string file;
    const char* reason;
  };
  const Case cases[] = {{tree.path("not-a-dir/cache"), "Not a directory"},
                        {tree.path("missing/cache"), "No such file or directory"},
                        {tree.path("locked/cache"), "Permission denied"}};
  for (const Case& c : cases) {
    // In a child process, and as an ordinary user there: root may write into any directory.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      auto cache = DigestCache::open(c.file, tree.root(), later());
      if (digest_through(cache.get(), tree.path("a"), kGit) != git_blob_digest("alpha")) ::_exit(3);
      Status saved = cache->save();
      if (saved.ok()) ::_exit(4);
      const std::string& message = saved.error().message;
      bool named = message.find(c.file) != std::string::npos;
      ::_exit(named && message.find(c.reason) != std::string::npos ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.file;
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.file << " (3: wrong digest, 4: written, 5: message)";
  }
}

// Writers in several processes at once, each with its own set of entries, and a reader that
// checks every file it finds: always one whole cache, never a torn one, no temporary left.
TEST(DigestCache, ConcurrentWritersLeaveOneWholeFile) {
  TempTree tree;
  std::string file = tree.path("cache");
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back(tree.write("f" + std::to_string(i), "x"));
  constexpr int kWriters = 4;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0; round < 40; ++round) {
        auto cache = DigestCache::open(file, tree.root(), later());
        // Each writer its own part of the files, so that every save changes the file.
        for (size_t i = static_cast<size_t>(w + round) % 3; i < names.size(); i += 3) {
          StoredDigest d = stored_of(static_cast<uint64_t>(w));
          cache->record(key_below(names[i]), kXxh3, status_at(names[i]), d);
        }
        if (!cache->save().ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int torn = 0;
  int seen = 0;
  for (size_t finished = 0; finished < children.size();) {
    auto cache = DigestCache::open(file, tree.root(), later());
    if (cache->load_state() == LoadState::Loaded) ++seen;
    if (cache->load_state() != LoadState::Loaded && cache->load_state() != LoadState::Missing)
      ++torn;
    int status = 0;
    if (::waitpid(-1, &status, WNOHANG) > 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ++finished;
    }
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(DigestCache::open(file, tree.root(), later())->load_state(), LoadState::Loaded);
  int leftovers = 0;
  if (DIR* dir = ::opendir(tree.root().c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (std::string_view(entry->d_name).ends_with(".tmp")) ++leftovers;
    }
    ::closedir(dir);
  }
  EXPECT_EQ(leftovers, 0);
}

// The phase's walk, its work on the pool threads and one cache between them: the digests of
// the uncached walk in every state, and a warm walk that reads nothing and writes nothing.
TEST(DigestCache, WalkOnThePoolGivesTheUncachedDigests) {
  TempTree tree;
  for (int i = 0; i < 400; ++i) {
    tree.write("d" + std::to_string(i % 23) + "/f" + std::to_string(i), std::to_string(i * i));
  }
  const std::string file = tree.root() + ".cache";  // beside the tree, not in the walk
  HashGlobOptions options;
  options.cwd = tree.root();
  options.concurrency = 4;
  auto walk = [&](DigestCache* cache) {
    auto digests = hash_glob_xxh3({}, options, kLibraryRule, cache);
    EXPECT_TRUE(digests.ok());
    std::map<std::string, std::optional<uint64_t>> sorted;
    if (digests.ok()) sorted.insert(digests.value().begin(), digests.value().end());
    return sorted;
  };
  for (const char* step : {"cold", "warm", "changed"}) {
    if (std::string_view(step) == "changed") {
      for (int i = 0; i < 400; i += 37)
        tree.write("d" + std::to_string(i % 23) + "/f" + std::to_string(i), "new");
    }
    auto cache = DigestCache::open(file, tree.root(), later());
    EXPECT_EQ(walk(cache.get()), walk(nullptr)) << step;
    EXPECT_EQ(cache->unchanged(), std::string_view(step) == "warm") << step;
    ASSERT_TRUE(cache->save().ok()) << step;
  }
  ::unlink(file.c_str());
}

}  // namespace
}  // namespace treesum
