#include "phase/digests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hash_fixture.h"
#include "phase/phase.h"
#include "phase/stat.h"

namespace treesum {
namespace {

using hash_testing::generated_text;
using hash_testing::git_blob_ids;
using hash_testing::reference_normalized;
using hash_testing::xxhsum_h3;
using testing_support::TempTree;

template <class V>
std::map<std::string, V> sorted(const PlainMap<V>& plain) {
  return std::map<std::string, V>(plain.begin(), plain.end());
}

// The list phase (phase.h) with a work item that takes the file's AnchoredPath: collected, and
// streamed on the background pool.
template <class V, class Item>
Result<PlainMap<V>> run_parallel_phase(const std::vector<std::string>& paths, std::string_view cwd,
                                       Item item) {
  return collect_phase<V>(ListSource{paths, cwd},
                          [&](const PhaseFile& file) { return item(file.where); });
}
template <class V, class Item>
Result<Unit> stream_parallel_phase(const std::vector<std::string>& paths, std::string_view cwd,
                                   Item item, const DeliverBatch<V>& deliver,
                                   const StopRequest& stop) {
  ResultStream<V> consumer(deliver);
  PhaseControl control;
  control.stop = &stop;
  control.priority = Priority::Background;
  return run_phase<V>(
      ListSource{paths, cwd}, [&](const PhaseFile& file) { return item(file.where); }, consumer,
      control);
}

TEST(ParallelPathKey, Table) {
  struct Case {
    std::string full_path;
    std::string cwd;
    std::string key;
  } cases[] = {
      {"/repo/a.txt", "/repo", "a.txt"},
      {"/repo/src/a.ts", "/repo", "src/a.ts"},
      {"/repo/src/a.ts", "/repo/", "src/a.ts"},
      {"/repo//src//a.ts", "/repo", "src//a.ts"},  // inner doubled separators stay
      {"/repo/./a/./b", "/repo", "a/./b"},         // inner "." stays
      {"/repo/./a/", "/repo", "a"},                // leading and trailing ones go
      {"/repo/a/.", "/repo", "a"},
      {"/repo/a/./", "/repo", "a"},
      {"/repo/.a", "/repo", ".a"},  // names that begin or end with "." are no "." components
      {"/repo/a.", "/repo", "a."},
      {"/repo/a/..", "/repo", "a/.."},
      {"/repo", "/repo", ""},
      {"/repo/", "/repo", ""},
      {"/repo/.", "/repo", ""},
      {"/repo/./", "/repo", ""},
      {"/repo//", "/repo", ""},
      {"/repo/a", "/repo/.", "a"},  // "." in cwd is ignored too
      {"/repo/a", "/./repo", "a"},
      {"/repo/a", "//repo", "a"},
      {"/a", "/", "a"},
      {"/", "/", ""},
      {"./a.txt", ".", "a.txt"},  // the first "." of a relative path is a component
      {"./a/./b/.", ".", "a/./b"},
      {"./a", "", "a"},  // no cwd components: the leading "." is at the end
      {"a/b", "", "a/b"},
      {"src/a", "src", "a"},
      {"./src/a", "./src", "a"},
      {"src/../a", "src", "../a"},  // ".." is an ordinary component
      {"a\\b", "", "a/b"},          // backslashes become "/"
      {"/repo/dir\\name/x", "/repo", "dir/name/x"},
      {"/repo/\xff"
       "a",
       "/repo",
       "\xEF\xBF\xBD"
       "a"},                                        // ill-formed UTF-8 becomes U+FFFD
      {"/repo/\xe2\x82", "/repo", "\xEF\xBF\xBD"},  // one U+FFFD per maximal subpart
      // Outside cwd: the whole text is the key.
      {"/other/a.txt", "/repo", "/other/a.txt"},
      {"/repository/a", "/repo", "/repository/a"},  // compared by components, not bytes
      {"/re", "/repo", "/re"},
      {"/repo/a", "repo", "/repo/a"},
      {"/etc\\x", "/repo", "/etc/x"},
      {"src/a", "./src", "src/a"},
      {"/a", "", "/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_key(c.full_path, c.cwd), c.key) << c.full_path << " in " << c.cwd;
  }
}

TEST(ParallelFullPath, Table) {
  struct Case {
    const char* cwd;
    const char* name;
    const char* full;
  } cases[] = {
      {"/repo", "a.txt", "/repo/a.txt"},
      {"/repo/", "a.txt", "/repo/a.txt"},
      {"/repo", "", "/repo/"},
      {"", "a.txt", "a.txt"},
      {"", "", ""},
      {"/repo", "/abs", "/abs"},
      {"/repo", "./a", "/repo/./a"},
      {"/repo", "../a", "/repo/../a"},
      {"rel", "a", "rel/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(full_path(c.cwd, c.name), c.full) << c.cwd << " " << c.name;
}

// The names of `hash` as the export hands them over, against git on the normalised bytes.
TEST(ParallelHashPaths, EdgeCasesAgainstGit) {
  TempTree dir;
  const std::string& cwd = dir.root();
  dir.write("a.txt", "one\r\ntwo\r\n");
  dir.write("__proto__", "prototype\n");
  dir.write("dir/b.txt", "b\n");
  dir.write("back\\slash", "backslash\n");
  std::string outside_dir = dir.mkdir("outside");
  TempTree other;
  std::string outside = other.write("x.txt", "outside\r\n");
  std::string norm_a = dir.write("norm/a", "one\ntwo\n");
  auto ids = git_blob_ids({norm_a, dir.path("__proto__"), dir.path("dir/b.txt"),
                           dir.path("back\\slash"), other.write("norm", "outside\n")});
  ASSERT_EQ(ids.size(), 5u);
  std::vector<std::string> names = {"a.txt",     "./a.txt", cwd + "/a.txt",   "__proto__",
                                    "dir/b.txt", "dir",     "missing",        "back\\slash",
                                    "",          outside,   "./dir/../a.txt", "dir/./b.txt/"};
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(full_path(cwd, name));
  auto result = hash_paths_git(paths, cwd);
  ASSERT_TRUE(result.ok());
  std::map<std::string, std::optional<std::string>> expected = {
      {"a.txt", ids[0]},
      {"__proto__", ids[1]},
      {"dir/b.txt", ids[2]},
      {"dir", std::nullopt},
      {"missing", std::nullopt},
      {"back/slash", ids[3]},
      {"", std::nullopt},
      {outside, ids[4]},
      {"dir/../a.txt", ids[0]},
      {"dir/./b.txt", std::nullopt},  // a trailing "/" on a file: not a directory
  };
  EXPECT_EQ(sorted(result.value()), expected);
  (void)outside_dir;
}

TEST(ParallelHashPaths, EmptyAndSingleLists) {
  TempTree dir;
  dir.write("only", "x");
  auto empty = hash_paths_git({}, dir.root());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  auto single = hash_paths_git({dir.path("only")}, dir.root());
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(sorted(single.value()), (std::map<std::string, std::optional<std::string>>{
                                        {"only", git_blob_ids({dir.path("only")})[0]}}));
}

// Batches of entries from many threads at once: every entry arrives, and of two entries with
// one key in a batch the later wins.
TEST(ParallelResultMap, BatchedInsertsFromManyThreads) {
  ConcurrentMap<int> map;
  std::vector<std::pair<std::string, int>> batch = {{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}};
  map.insert_entries(batch, 5);
  EXPECT_TRUE(batch.empty());
  map.insert(std::string("c"), 5);
  std::vector<std::pair<std::string, int>> again = {{"c", 6}};
  map.insert_entries(again);
  WorkerPool pool(4);
  pool.for_each_piece(1000, [&](size_t begin, size_t end) {
    std::vector<std::pair<std::string, int>> entries;
    for (size_t i = begin; i < end; ++i) entries.emplace_back("k" + std::to_string(i), int(i));
    map.insert_entries(entries, begin);
  });
  auto plain = to_plain_map(std::move(map));
  EXPECT_EQ(plain.size(), 1003u);
  EXPECT_EQ(plain["a"], 3);
  EXPECT_EQ(plain["b"], 2);
  EXPECT_EQ(plain["c"], 6);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(plain["k" + std::to_string(i)], i);
}

// Many names for few files, so that the caller drains the result map while inserts of the
// same keys still arrive: one entry per key, with its digest.
TEST(ParallelHashPaths, DuplicateKeysWhileTheResultsAreDrained) {
  TempTree dir;
  std::vector<std::string> names, files;
  for (int i = 0; i < 300; ++i) {
    files.push_back(dir.write("f" + std::to_string(i), "content " + std::to_string(i) + "\n"));
  }
  auto ids = git_blob_ids(files);
  std::vector<std::string> paths;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 300; ++i) {
      std::string name = (round % 2 ? "./f" : "f") + std::to_string(i);
      paths.push_back(full_path(dir.root(), round % 3 == 2 ? dir.path(name) : name));
    }
  }
  auto result = hash_paths_git(paths, dir.root());
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value().size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(result.value()["f" + std::to_string(i)], std::optional<std::string>(ids[i]));
  }
}

// Files in several directories, one of them unreadable; both digest kinds against the tools,
// from a list of full paths and from a walk whose digests overlap it.
TEST(ParallelHashFileSet, BothKindsAgainstTheTools) {
  TempTree dir;
  const std::string& cwd = dir.root();
  std::vector<std::string> names, normalized;
  for (int i = 0; i < 300; ++i) {
    std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    std::string raw = generated_text(static_cast<size_t>(i * 37 % 5000), static_cast<uint32_t>(i));
    if (i % 10 == 3) raw += std::string(1, '\0');
    dir.write("tree/" + name, raw);
    normalized.push_back(dir.write("norm/" + std::to_string(i), reference_normalized(raw)));
    names.push_back("tree/" + name);
  }
  auto ids = git_blob_ids(normalized);
  auto xxh3s = xxhsum_h3(normalized);
  ASSERT_EQ(ids.size(), names.size());
  std::map<std::string, std::optional<std::string>> expected_git;
  std::map<std::string, std::optional<uint64_t>> expected_xxh3;
  for (size_t i = 0; i < names.size(); ++i) {
    expected_git[names[i]] = ids[i];
    expected_xxh3[names[i]] = xxh3s[i];
  }
  dir.mkdir("tree/unreadable-dir");
  expected_git["tree/unreadable-dir"] = std::nullopt;
  expected_xxh3["tree/unreadable-dir"] = std::nullopt;
  std::vector<std::string> full;
  for (const auto& [name, id] : expected_git) full.push_back(cwd + "/" + name);
  auto git = hash_paths_git(full, cwd);
  auto xxh3 = hash_paths_xxh3(full, cwd);
  ASSERT_TRUE(git.ok() && xxh3.ok());
  EXPECT_EQ(sorted(git.value()), expected_git);
  EXPECT_EQ(sorted(xxh3.value()), expected_xxh3);
  // The same files found by a walk and digested while it goes on.
  HashGlobOptions options;
  options.cwd = cwd;
  auto walked_git = hash_glob_git({"tree/**"}, options);
  auto walked_xxh3 = hash_glob_xxh3({"tree/**"}, options);
  ASSERT_TRUE(walked_git.ok() && walked_xxh3.ok());
  expected_git.erase("tree/unreadable-dir");
  expected_xxh3.erase("tree/unreadable-dir");
  EXPECT_EQ(sorted(walked_git.value()), expected_git);
  EXPECT_EQ(sorted(walked_xxh3.value()), expected_xxh3);
  auto none = hash_paths_xxh3({}, cwd);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

// The streamed phase hands over exactly the entries the collected one returns.
TEST(ParallelStream, DeliversWhatThePhaseCollects) {
  TempTree dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "d" + std::to_string(i % 13) + "/f" + std::to_string(i);
    dir.write(name, "content " + std::to_string(i % 50) + "\r\n");
    paths.push_back(dir.path(name));
  }
  paths.push_back(dir.path("missing"));
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> streamed;
  size_t batches = 0;
  StopRequest stop;
  auto outcome = stream_paths_git(
      paths, dir.root(),
      [&](ResultBatch<std::optional<std::string>>& batch) {
        std::lock_guard lock(mutex);
        ++batches;
        for (auto& [key, value] : batch) EXPECT_TRUE(streamed.emplace(key, value).second) << key;
      },
      stop);
  ASSERT_TRUE(outcome.ok());
  auto collected = hash_paths_git(paths, dir.root());
  ASSERT_TRUE(collected.ok());
  EXPECT_EQ(streamed, sorted(collected.value()));
  EXPECT_EQ(streamed.size(), paths.size());
  EXPECT_GT(batches, 1u);
}

// A streaming phase is background work: its items run on the background pool's threads, at
// their lower weight, while the foreground pool is left to synchronous calls.
TEST(ParallelStream, RunsOnTheBackgroundPool) {
  std::vector<std::string> units(64, "unused");
  StopRequest stop;
  std::mutex mutex;
  std::set<int> nice_values;
  auto item = [&](const AnchoredPath&) -> Result<std::optional<int>> {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    std::lock_guard lock(mutex);
    nice_values.insert(nice);
    return std::optional<int>(1);
  };
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  auto outcome = stream_parallel_phase<int>(
      std::move(units), "", item, [](ResultBatch<int>&) {}, stop);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(nice_values, std::set<int>{std::min(own + kBackgroundNice, 19)});
}

// A stop request ends the phase as a first error does: each thread finishes at most the item
// it is in, the rest are skipped, and the phase fails with Cancelled.
TEST(ParallelStream, AStopRequestEndsThePhaseWithinOneItemPerThread) {
  std::vector<std::string> units(20000, "unused");
  StopRequest stop;
  std::atomic<size_t> started{0}, after_stop{0}, delivered{0}, at_request{0};
  auto item = [&](const AnchoredPath&) -> Result<std::optional<int>> {
    if (stop.requested()) after_stop.fetch_add(1);
    // Items that others start while this thread is between its count and the request (a
    // descheduled thread, on a loaded machine) come before the request: the bound counts from
    // the request itself.
    if (started.fetch_add(1) == 100) {
      stop.request();
      at_request.store(started.load());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return std::optional<int>(1);
  };
  auto outcome = stream_parallel_phase<int>(
      std::move(units), "", item,
      [&](ResultBatch<int>& batch) { delivered.fetch_add(batch.size()); }, stop);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled);
  EXPECT_LE(after_stop.load(), worker_pool(Priority::Background).threads());
  EXPECT_LE(started.load(), at_request.load() + worker_pool(Priority::Background).threads());
  EXPECT_EQ(delivered.load(), started.load());

  StopRequest already;
  already.request();
  std::atomic<size_t> ran{0};
  auto none = stream_parallel_phase<int>(
      std::vector<std::string>(100, "unused"), "",
      [&](const AnchoredPath&) -> Result<std::optional<int>> {
        ran.fetch_add(1);
        return std::optional<int>(1);
      },
      [](ResultBatch<int>&) {}, already);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(ran.load(), 0u);
}

// Lowers the soft limit of open files to the lowest free descriptor, for the life of the
// object: every open then fails with EMFILE.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Running out of descriptors is no property of the file: the call fails, naming cause and path.
TEST(ParallelExhaustion, LastingEmfileFailsTheCall) {
  TempTree dir;
  std::string path = dir.write("a.txt", "a\n");
  auto pool_ready = hash_paths_git({path, path}, dir.root());  // start the pool's threads first
  ASSERT_TRUE(pool_ready.ok());
  NoFreeDescriptors limit;
  auto alone = file_git_digest(path);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().code, ErrorCode::Failure);
  EXPECT_NE(alone.error().message.find("EMFILE"), std::string::npos) << alone.error().message;
  EXPECT_NE(alone.error().message.find(path), std::string::npos) << alone.error().message;
  auto call = hash_paths_git({path, dir.path("missing"), path}, dir.root());
  ASSERT_FALSE(call.ok());
  EXPECT_NE(call.error().message.find("EMFILE"), std::string::npos) << call.error().message;
}

// Nothing thrown on a pool thread may end the process: the first exception becomes the phase's
// error.
TEST(ParallelExhaustion, AnExceptionOnAPoolThreadIsThePhasesError) {
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) paths.push_back("/p/" + std::to_string(i));
  struct Case {
    const char* name;
    void (*raise)();
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, ErrorCode::OutOfMemory, "out of memory"},
      {"runtime_error", [] { throw std::runtime_error("no luck"); }, ErrorCode::Failure, "no luck"},
      {"other", [] { throw 42; }, ErrorCode::Failure, "internal error"},
  };
  for (const Case& c : cases) {
    auto result = run_parallel_phase<int>(paths, "/p", [&](const AnchoredPath& path) {
      if (path.full.view() == "/p/1000") c.raise();
      return Result<std::optional<int>>(std::optional<int>(1));
    });
    if (result.ok()) {
      ADD_FAILURE() << c.name << ": no error";
      continue;
    }
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST(ParallelStat, MtimeMillisTable) {
  struct Case {
    int64_t seconds, nanoseconds;
    __int128 millis;
  } cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},  // sub-millisecond parts are dropped
      {1, 999'999, 1000},
      {1'700'000'000, 123'456'789, __int128{1'700'000'000'123}},
      {-1, 500'000'000, -500},  // before the epoch: rounded toward negative infinity
      {-1, 0, -1000},
      {-1, 999'999'999, -1},
      {5, -3, 5000},  // fractions outside the range are clamped
      {5, 2'000'000'000, 5999},
      {INT64_MAX, 999'999'999, __int128{INT64_MAX} * 1000 + 999},
      {INT64_MIN, 0, __int128{INT64_MIN} * 1000},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(mtime_millis(c.seconds, c.nanoseconds) == c.millis)
        << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

TEST(ParallelStat, EdgeCases) {
  TempTree dir;
  const std::string& cwd = dir.root();
  std::string file = dir.write("a.txt", "12345");
  std::string old = dir.write("old", "x");
  dir.mkdir("dir");
  dir.symlink(file, "link");
  dir.symlink(dir.path("nowhere"), "dangling");
  dir.write("back\\slash", "");
  timespec times[2] = {{0, UTIME_OMIT}, {1, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  timespec before_epoch[2] = {{0, UTIME_OMIT}, {-2, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before_epoch, 0), 0);
  struct stat dir_status, root_status;
  ASSERT_EQ(::stat(dir.path("dir").c_str(), &dir_status), 0);
  ASSERT_EQ(::stat(cwd.c_str(), &root_status), 0);

  std::vector<std::string> names = {"a.txt", "./a.txt", file, "link", "dangling",    "missing",
                                    "dir",   "",        ".",  "old",  "back\\slash", "a.txt/x"};
  std::vector<std::string> paths;
  for (const std::string& name : names) paths.push_back(full_path(cwd, name));
  auto result = stat_paths(paths, cwd);
  ASSERT_TRUE(result.ok());
  std::map<std::string, FileStat> got = sorted(result.value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : got) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a.txt", "back/slash", "dir", "link", "old"}));
  EXPECT_TRUE(got["a.txt"].mtime == 1999);
  EXPECT_EQ(got["a.txt"].size, 5);
  EXPECT_TRUE(got["link"].mtime == 1999);  // the target's status under the link's key
  EXPECT_EQ(got["link"].size, 5);
  EXPECT_TRUE(got["old"].mtime == -1750);
  EXPECT_EQ(got["dir"].size, dir_status.st_size);
  EXPECT_TRUE(got["dir"].mtime ==
              mtime_millis(dir_status.st_mtim.tv_sec, dir_status.st_mtim.tv_nsec));
  EXPECT_EQ(got[""].size, root_status.st_size);
  EXPECT_EQ(got["back/slash"].size, 0);

  auto empty = stat_paths({}, cwd);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  auto outside = stat_paths({"/", std::string("/tmp\0x", 6)}, cwd);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(outside.value().count("/"), 1u);
  EXPECT_EQ(outside.value().size(), 1u);
}

}  // namespace
}  // namespace treesum
