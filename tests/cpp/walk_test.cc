#include "glob/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "tree_fixture.h"

namespace treesum {
namespace {

using testing_support::relative_to;
using testing_support::TempTree;
using testing_support::walk;
using Paths = std::set<std::string>;

// Runs `body` with the process's working directory set to `dir`.
template <class F>
auto in_directory(const std::string& dir, F body) {
  char* old = ::getcwd(nullptr, 0);
  EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  auto result = body();
  EXPECT_EQ(::chdir(old), 0);
  ::free(old);
  return result;
}

// `body` run in a child process after `prepare` (dropping privileges there, say); "SKIP" when
// `prepare` failed.
template <class P, class F>
std::string in_child_after(P prepare, F body) {
  return testing_support::in_child(
      [&]() -> std::string { return prepare() ? body() : std::string("SKIP"); });
}

std::string joined(const Paths& paths) {
  std::string out;
  for (const std::string& p : paths) out += p + "\n";
  return out;
}

TEST(WalkPaths, EveryFormOfCwdGivesItsOwnPathStrings) {
  TempTree tree;
  tree.write("proj/a.txt", "");
  tree.write("proj/src/b.ts", "");
  tree.symlink("proj", "plink");
  const std::string abs = tree.path("proj");
  struct Case {
    std::string process_dir;  // relative to the fixture
    std::string cwd;
    Paths all;      // with no patterns
    Paths sources;  // with src/*.ts
  } cases[] = {
      {"", abs, {abs + "/a.txt", abs + "/src/b.ts"}, {abs + "/src/b.ts"}},
      {"", abs + "/", {abs + "/a.txt", abs + "/src/b.ts"}, {abs + "/src/b.ts"}},
      {"", "proj", {"proj/a.txt", "proj/src/b.ts"}, {"proj/src/b.ts"}},
      {"", "proj/", {"proj/a.txt", "proj/src/b.ts"}, {"proj/src/b.ts"}},
      {"", "./proj", {"./proj/a.txt", "./proj/src/b.ts"}, {"./proj/src/b.ts"}},
      {"", "proj//", {"proj//a.txt", "proj//src/b.ts"}, {"proj//src/b.ts"}},
      {"",
       "proj/../proj",
       {"proj/../proj/a.txt", "proj/../proj/src/b.ts"},
       {"proj/../proj/src/b.ts"}},
      {"", "plink", {"plink/a.txt", "plink/src/b.ts"}, {"plink/src/b.ts"}},
      {"proj", ".", {"./a.txt", "./src/b.ts"}, {"./src/b.ts"}},
      {"proj", "./", {"./a.txt", "./src/b.ts"}, {"./src/b.ts"}},
      {"proj/src", "..", {"../a.txt", "../src/b.ts"}, {"../src/b.ts"}},
  };
  for (const Case& c : cases) {
    in_directory(tree.path(c.process_dir), [&] {
      auto all = walk(c.cwd);
      EXPECT_TRUE(all.ok) << c.cwd << ": " << all.error;
      EXPECT_EQ(all.paths, c.all) << c.cwd;
      auto sources = walk(c.cwd, {"src/*.ts"});
      EXPECT_EQ(sources.paths, c.sources) << c.cwd;
      return 0;
    });
  }
}

// The global excludes file has no base: a line is matched against the cwd text (less its
// leading "./"s and then one "/") followed by the entry's path from the root, so an anchored
// line names paths from where that text begins, and the spellings of one cwd agree.
TEST(WalkPaths, AnchoredGlobalLinesMatchFromTheStartOfTheCwdText) {
  TempTree tree;
  tree.mkdir("proj/.git");
  tree.write("proj/a.log", "");
  tree.write("proj/sub/b.log", "");
  tree.write("home/.config/git/ignore", "/a.log\n/proj/sub/b.log\n");
  const std::string abs = tree.path("proj");
  struct Case {
    std::string process_dir;  // relative to the fixture
    std::string cwd;
    Paths expected;  // relative to cwd
  } cases[] = {
      {"", "proj", {"a.log"}},
      {"", "./proj", {"a.log"}},
      {"", "proj/", {"a.log"}},
      {"", "proj//", {"a.log", "sub/b.log"}},  // "proj//sub/b.log" is not "proj/sub/b.log"
      {"proj", ".", {"sub/b.log"}},
      {"proj", "./", {"sub/b.log"}},
      {"proj", "./.", {"sub/b.log"}},
      {"proj/sub", "..", {"a.log", "sub/b.log"}},
      {"", abs, {"a.log", "sub/b.log"}},
      {"", abs + "/", {"a.log", "sub/b.log"}},
  };
  for (const Case& c : cases) {
    in_directory(tree.path(c.process_dir), [&] {
      auto outcome = walk(c.cwd);
      EXPECT_TRUE(outcome.ok) << c.cwd << ": " << outcome.error;
      EXPECT_EQ(relative_to(c.cwd, outcome.paths), c.expected) << c.cwd;
      return 0;
    });
  }
}

TEST(WalkRoot, RootsThatAreNotDirectories) {
  TempTree tree;
  tree.write("file.txt", "x");
  tree.symlink("file.txt", "file-link");
  tree.symlink("missing", "dangling");
  tree.fifo("fifo");
  tree.write("with-stdin/<stdin>", "");
  tree.mkdir("without-stdin");
  struct Case {
    std::string process_dir;
    std::string cwd;
    Paths expected;
  } cases[] = {
      // A file as cwd is the one path, whatever the patterns say.
      {"", tree.path("file.txt"), {tree.path("file.txt")}},
      {"", "file.txt", {"file.txt"}},
      {"", "file-link", {"file-link"}},
      {"", "dangling", {}},
      {"", "fifo", {}},
      {"", "missing", {}},
      {"", "", {}},
      {"with-stdin", "-", {"<stdin>"}},
      {"with-stdin", "-/", {"<stdin>"}},
      {"without-stdin", "-", {}},
  };
  for (const Case& c : cases) {
    in_directory(tree.path(c.process_dir), [&] {
      auto outcome = walk(c.cwd, {"*.nomatch"});
      EXPECT_TRUE(outcome.ok) << c.cwd << ": " << outcome.error;
      EXPECT_EQ(outcome.paths, c.expected) << "cwd " << testing::PrintToString(c.cwd);
      return 0;
    });
  }
}

TEST(WalkEntries, OnlyRegularFilesAndLinksToThemAreCollected) {
  TempTree tree;
  tree.write("t/file", "");
  tree.write("t/dir/inner", "");
  tree.symlink("file", "t/link-file");
  tree.symlink("dir", "t/link-dir");
  tree.symlink("nowhere", "t/link-dangling");
  tree.fifo("t/fifo");
  tree.write("t/.hidden", "");
  tree.write("t/.hidden-dir/x", "");
  tree.write("t/.git/HEAD", "ref\n");
  tree.write("t/.git/refs/heads/main", "");
  tree.write("t/sub/.git/HEAD", "");
  tree.write("t/bad\xFF\xFEname", "");
  const std::string cwd = tree.path("t");
  struct Case {
    std::vector<std::string> globs;
    Paths expected;
  } cases[] = {
      {{},
       {".hidden", ".hidden-dir/x", "bad\xFF\xFEname", "dir/inner", "file", "link-file",
        "sub/.git/HEAD"}},
      // Selecting them by name changes nothing for links to directories, dangling links, FIFOs
      // and the top-level .git.
      {{"link-*", "fifo", ".git/**", ".git/HEAD"}, {"link-file"}},
      {{"**/HEAD"}, {"sub/.git/HEAD"}},
      {{"!.hidden*"}, {"bad\xFF\xFEname", "dir/inner", "file", "link-file", "sub/.git/HEAD"}},
  };
  for (const Case& c : cases) {
    for (size_t threads : {1, 4}) {
      auto outcome = walk(cwd, c.globs, true, threads);
      EXPECT_TRUE(outcome.ok) << outcome.error;
      EXPECT_EQ(relative_to(cwd, outcome.paths), c.expected)
          << testing::PrintToString(c.globs) << " on " << threads << " threads";
    }
  }
}

TEST(WalkPatterns, PatternsOutrankTheIgnoreRules) {
  TempTree tree;
  tree.mkdir("r/.git");
  tree.write("r/.gitignore", "dist/\n*.log\n");
  tree.write("r/dist/a.js", "");
  tree.write("r/x.log", "");
  tree.write("r/src/b.js", "");
  tree.write("r/src/node_modules/m.js", "");
  tree.write("r/lib/node_modules", "");
  const std::string cwd = tree.path("r");
  struct Case {
    std::vector<std::string> globs;
    Paths expected;
  } cases[] = {
      {{}, {".gitignore", "lib/node_modules", "src/b.js", "src/node_modules/m.js"}},
      // A plain pattern that matches the ignored directory lets the walk in; what is inside
      // still needs a pattern of its own.
      {{"dist", "dist/**"}, {"dist/a.js"}},
      {{"dist/**"}, {}},
      {{"dist"}, {}},
      {{"*.log"}, {"x.log"}},
      {{"!node_modules/"}, {".gitignore", "lib/node_modules", "src/b.js"}},
      {{"**/*.js", "!src/**"}, {}},
      {{"src/*.js", "!**/b.js", "**/b.js"}, {"src/b.js"}},
  };
  for (const Case& c : cases) {
    auto outcome = walk(cwd, c.globs);
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(relative_to(cwd, outcome.paths), c.expected) << testing::PrintToString(c.globs);
  }
  EXPECT_EQ(walk(cwd, {}, false).paths.count(cwd + "/x.log"), 1u);
}

TEST(WalkPatterns, AMalformedPatternFailsTheCall) {
  TempTree tree;
  auto outcome = walk(tree.root(), {"*.ts", "[abc", "{"});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error,
            "InvalidArg: error parsing glob '[abc': unclosed character class; missing ']'");
}

// A stop request ends the walk with Cancelled and no set: before it starts, without listing
// anything, and from another thread while it runs (unless it has finished by then, when the
// set is whole).
TEST(WalkStop, AStopRequestEndsTheWalkWithoutAPartialSet) {
  TempTree tree;
  for (int i = 0; i < 4000; ++i) {
    tree.write(
        "d" + std::to_string(i % 97) + "/e" + std::to_string(i % 7) + "/f" + std::to_string(i), "");
  }
  HashGlobOptions options;
  options.cwd = tree.root();
  options.concurrency = 4;
  auto whole = find_matching_files({}, options);
  ASSERT_TRUE(whole.ok() && whole.value());
  const size_t all = whole.value()->size();
  EXPECT_EQ(all, 4000u);

  StopRequest before;
  before.request();
  auto none = find_matching_files({}, options, &before);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ErrorCode::Cancelled);

  for (int delay_us : {0, 200, 1000, 3000}) {
    StopRequest stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      stop.request();
    });
    auto outcome = find_matching_files({}, options, &stop);
    stopper.join();
    if (outcome.ok()) {
      EXPECT_EQ(outcome.value()->size(), all) << delay_us;
    } else {
      EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled) << delay_us;
    }
  }
}

// A chain of directories whose deepest paths are longer than PATH_MAX, made relative to
// handles since no single call could name them.
TEST(WalkDeep, TreesDeeperThanPathMaxAreWalkedCompletely) {
  TempTree tree;
  tree.mkdir("deep");
  const std::string cwd = tree.path("deep");
  const std::string name(120, 'd');
  const int depth = 60;  // about 7,300 bytes of path
  int fd = ::open(cwd.c_str(), O_RDONLY | O_DIRECTORY);
  Paths expected;
  std::string relative;
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    relative += name + "/";
    int file = ::openat(fd, "f.txt", O_CREAT | O_WRONLY, 0644);
    ::close(file);
    expected.insert(relative + "f.txt");
  }
  ::close(fd);
  ASSERT_GT(cwd.size() + relative.size(), static_cast<size_t>(PATH_MAX));
  for (size_t threads : {1, 3}) {
    auto outcome = walk(cwd, {}, true, threads);
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(relative_to(cwd, outcome.paths), expected);
  }
}

// A directory too large to be read in one go: its ignore files must still be found.
TEST(WalkLargeDirectory, IgnoreFilesCountWhereverTheListingHoldsThem) {
  TempTree tree;
  tree.mkdir("big/.git");
  Paths expected = {".gitignore", "sub/kept.txt"};
  const std::string padding(40, 'p');
  for (int i = 0; i < 4000; ++i) {
    std::string stem = padding + std::to_string(i);
    tree.write("big/" + stem + ".txt", "");
    tree.write("big/" + stem + ".log", "");
    expected.insert(stem + ".txt");
  }
  tree.write("big/.gitignore", "*.log\n");
  tree.write("big/sub/kept.txt", "");
  tree.write("big/sub/dropped.log", "");
  auto outcome = walk(tree.path("big"), {}, true, 4);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(relative_to(tree.path("big"), outcome.paths), expected);
}

TEST(WalkPermissions, UnreadableDirectoriesContributeNothingAndRaiseNothing) {
  TempTree tree;
  tree.write("p/ok.txt", "");
  tree.write("p/closed/a.txt", "");         // mode 000: cannot be listed
  tree.write("p/list-only/b.txt", "");      // mode 444: listed, but nothing in it can be examined
  tree.write("p/list-only/sub/c.txt", "");  //
  tree.write("p/search-only/d.txt", "");    // mode 111: cannot be listed
  tree.write("p/open/e.txt", "");
  ::chmod(tree.path("p/closed").c_str(), 0);
  ::chmod(tree.path("p/list-only").c_str(), 0444);
  ::chmod(tree.path("p/search-only").c_str(), 0111);
  const std::string cwd = tree.path("p");
  std::string out = in_child_after(
      [] {
        // As root every directory is readable: walk as an ordinary user instead.
        if (::geteuid() != 0) return true;
        return ::setgid(65534) == 0 && ::setuid(65534) == 0;
      },
      [&] {
        auto outcome = walk(cwd, {}, true, 2);
        return outcome.ok ? joined(relative_to(cwd, outcome.paths)) : "error " + outcome.error;
      });
  if (out == "SKIP") GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(out, "ok.txt\nopen/e.txt\n");
}

TEST(WalkResources, ADescriptorShortageIsWaitedOutOrFailsTheCall) {
  TempTree tree;
  tree.write("r/a.txt", "");
  tree.write("r/sub/b.txt", "");
  const std::string cwd = tree.path("r");
  struct Case {
    int release_after_ms;  // when the descriptors that fill the table are closed; -1: never
    std::string expected;
  } cases[] = {
      {20, "ok a.txt\nsub/b.txt\n"},
      // The first file the walk opens is the git configuration that may name global excludes:
      // a shortage there is no more an absent file than anywhere else.
      {-1, "GenericFailure: too many open files in the process (EMFILE) while opening '" +
               tree.path("home/.gitconfig") + "'"},
  };
  for (const Case& c : cases) {
    std::vector<int> filler;
    std::atomic<bool> walking{false};
    std::thread releaser;
    std::string out = in_child_after(
        [&] {
          // One walk first: the undefined-behaviour sanitizer checks a dynamic type the first
          // time it meets it with a pipe, which needs a free descriptor. For the same reason
          // the thread that frees the descriptors starts before they are taken.
          walk(cwd, {}, true, 2);
          if (c.release_after_ms >= 0) {
            releaser = std::thread([&] {
              while (!walking.load()) std::this_thread::yield();
              std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after_ms));
              for (int fd : filler) ::close(fd);
            });
          }
          // Fill every descriptor the limit leaves, so that the walk's first open fails.
          struct rlimit limit;
          if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
          limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
          if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
          for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
          return errno == EMFILE;
        },
        [&] {
          walking.store(true);
          auto outcome = walk(cwd, {}, true, 2);
          if (releaser.joinable()) releaser.join();
          return outcome.ok ? "ok " + joined(relative_to(cwd, outcome.paths)) : outcome.error;
        });
    ASSERT_NE(out, "SKIP");
    EXPECT_EQ(out, c.expected) << c.release_after_ms;
  }
}

// Random trees of ordinary ignore lines, checked against git's own answer.
class RandomRepository {
 public:
  explicit RandomRepository(unsigned seed) : rng_(seed) {}

  void lay_out(const TempTree& tree) {
    tree.run("git init -q repo");
    directory(tree, "repo", 0);
    tree.write("repo/.git/info/exclude", lines(choose(0, 3), false));
    tree.write("home/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
    tree.write("home/global-ignore", lines(choose(0, 2), true));
  }

 private:
  int choose(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T, size_t N>
  const T& pick(const T (&list)[N]) {
    return list[choose(0, N - 1)];
  }

  static constexpr const char* kFiles[] = {"a.log", "b.txt", "c.js", "keep.log", "d.md",
                                           "build", "x",     "y.js", ".env",     "z.txt"};
  static constexpr const char* kDirs[] = {"build", "dist", "src", "lib", "a", "b", "node_modules"};

  // One ignore line of an ordinary form. Global lines keep to the forms without an inner or
  // leading "/": an anchored global line is matched against the walk's own paths here but
  // against the repository's paths by git, a difference the library keeps on purpose.
  std::string line(bool global) {
    int forms = global ? 4 : 7;
    switch (choose(0, forms - 1)) {
      case 0:
        return pick(kFiles);
      case 1:
        return std::string("*.") + pick({"log", "js", "md", "txt"});
      case 2:
        return std::string(pick(kDirs)) + "/";
      case 3:
        return std::string("!") + pick(kFiles);
      case 4:
        return std::string("/") + (choose(0, 1) ? pick(kFiles) : pick(kDirs));
      case 5:
        return std::string(pick(kDirs)) + "/**/" + pick(kFiles);
      default:
        return std::string(pick(kDirs)) + "/" + pick(kFiles);
    }
  }
  std::string lines(int count, bool global) {
    std::string out;
    for (int i = 0; i < count; ++i) out += line(global) + "\n";
    return out;
  }

  void directory(const TempTree& tree, const std::string& dir, int depth) {
    tree.mkdir(dir);
    for (int i = choose(0, 4); i > 0; --i) tree.write(dir + "/" + pick(kFiles), "");
    if (choose(0, 9) < 4) tree.write(dir + "/.gitignore", lines(choose(1, 4), false));
    if (depth >= 4) return;
    for (int i = choose(0, depth == 0 ? 4 : 2); i > 0; --i) {
      std::string sub = dir + "/" + pick(kDirs);
      struct stat st;
      if (::stat(tree.path(sub).c_str(), &st) == 0) continue;  // a file of that name
      directory(tree, sub, depth + 1);
    }
  }

  std::mt19937 rng_;
};

Paths git_others(const TempTree& tree) {
  std::string out = tree.capture("cd repo && git ls-files -z --others --exclude-standard");
  Paths paths;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    paths.insert(out.substr(start, end - start));
  }
  return paths;
}

TEST(WalkAgainstGit, RandomTreesSelectWhatGitListsAsUntracked) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  for (unsigned seed = 1; seed <= 40; ++seed) {
    TempTree tree;
    RandomRepository(seed).lay_out(tree);
    const std::string cwd = tree.path("repo");
    Paths expected = git_others(tree);
    auto one = walk(cwd, {}, true, 1);
    auto many = walk(cwd, {}, true, 8);
    EXPECT_TRUE(one.ok && many.ok) << one.error << many.error;
    EXPECT_EQ(relative_to(cwd, one.paths), expected)
        << "seed " << seed << "\n"
        << tree.capture(
               "cd repo && find . -name .git -prune -o -print | sort && "
               "for f in $(find . -name .gitignore) .git/info/exclude; do "
               "echo \"== $f\"; cat $f; done; echo '== global'; cat ../home/global-ignore");
    EXPECT_EQ(one.paths, many.paths) << "seed " << seed;
  }
}

// Walker threads take none of the host's signals, whatever the mask of the thread that walks:
// a signal sent to the process must reach a thread that expects it.
TEST(WalkThreads, WalkerThreadsBlockEverySignal) {
  TempTree tree;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 4; ++f) tree.write("d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  struct MaskSink final : BatchSink {
    void take(FileBatch& paths, size_t) override {
      sigset_t mask;
      char name[16] = {};
      ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      for (int signal : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGPIPE, SIGWINCH}) {
        if (!sigismember(&mask, signal)) unblocked.insert(signal);
      }
      names.insert(name);
      paths.clear();
    }
    size_t batch_size() const override { return 1; }
    std::mutex mutex;
    std::set<int> unblocked;
    std::set<std::string> names;
  };
  sigset_t none, before, after;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &before);
  HashGlobOptions options;
  options.cwd = tree.root();
  options.concurrency = 3;
  MaskSink sink;
  auto walked = walk_matching_files({}, walk_options(options), sink);
  ::pthread_sigmask(SIG_SETMASK, &before, &after);
  ASSERT_TRUE(walked.ok()) << walked.error().message;
  EXPECT_EQ(sink.names, std::set<std::string>{"treesum-walk"});
  EXPECT_EQ(sink.unblocked, std::set<int>{});
  EXPECT_FALSE(sigismember(&after, SIGINT)) << "the walking thread's own mask changed";
}

TEST(WalkThreads, OneAndManyThreadsAndRepeatedCallsGiveTheSameSet) {
  TempTree tree;
  std::mt19937 rng(99);
  tree.mkdir("t/.git");
  tree.write("t/.gitignore", "*.skip\n");
  Paths expected = {".gitignore"};
  for (int i = 0; i < 600; ++i) {
    std::string dir = "d" + std::to_string(rng() % 40) + "/e" + std::to_string(rng() % 5);
    std::string file = dir + "/f" + std::to_string(i) + (i % 7 == 0 ? ".skip" : ".txt");
    tree.write("t/" + file, "");
    if (i % 7 != 0) expected.insert(file);
  }
  const std::string cwd = tree.path("t");
  for (std::optional<size_t> threads :
       {std::optional<size_t>(), std::optional<size_t>(0), std::optional<size_t>(1),
        std::optional<size_t>(2), std::optional<size_t>(255), std::optional<size_t>(255)}) {
    auto outcome = walk(cwd, {}, true, threads);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(relative_to(cwd, outcome.paths), expected) << (threads ? *threads : 999);
  }
}

// A sink sees each selected path once, from threads numbered below walker_threads, in batches
// no larger than it asks for: every file resolves from the batch's open handle to the very file
// its path names, in a large directory read in chunks too.
TEST(WalkThreads, ASinkReceivesEachPathOnceFromNumberedThreads) {
  struct Recorder final : BatchSink {
    Recorder(std::string root, size_t threads, size_t size)
        : cwd(std::move(root)), per_thread(threads), batch(size) {}
    void take(FileBatch& files, size_t thread) override {
      if (files.size() > batch) oversized.fetch_add(1);
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string path(files.path(i).view());
        AnchoredPath where = files.where(i);
        const std::string name(where.relative().view());
        struct stat by_name, by_path;
        bool same = path == files.directory()->path + name &&
                    ::fstatat(where.dirfd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                    ::lstat((cwd + "/" + path).c_str(), &by_path) == 0 &&
                    by_name.st_ino == by_path.st_ino && by_name.st_dev == by_path.st_dev;
        if (!same) misplaced.fetch_add(1);
        // With descriptors to spare, a file opens from its own directory's handle.
        if (files.directory()->path != path.substr(0, path.rfind('/') + 1)) away.fetch_add(1);
      }
      if (thread >= per_thread.size()) {
        stray.fetch_add(1);
      } else {
        for (size_t i = 0; i < files.size(); ++i)
          per_thread[thread].emplace_back(files.path(i).view());
      }
      files.clear();
    }
    size_t batch_size() const override { return batch; }
    std::string cwd;
    std::vector<std::vector<std::string>> per_thread;
    size_t batch;
    std::atomic<int> stray{0}, oversized{0}, misplaced{0}, away{0};
  };
  TempTree tree;
  Paths expected;
  for (int i = 0; i < 300; ++i) {
    std::string file = "d" + std::to_string(i % 17) + "/f" + std::to_string(i);
    tree.write("t/" + file, "");
    expected.insert(file);
  }
  const std::string padding(60, 'p');
  for (int i = 0; i < 3000; ++i) {
    std::string file = "big/" + padding + std::to_string(i);
    tree.write("t/" + file, "");
    expected.insert(file);
  }
  const std::string cwd = tree.path("t");
  for (size_t threads : {1, 3, 16}) {
    for (size_t batch : {1, 7, 4096}) {
      HashGlobOptions options;
      options.cwd = cwd;
      options.concurrency = threads;
      Recorder sink(cwd, walker_threads(options), batch);
      auto walked = walk_matching_files({}, walk_options(options), sink);
      const std::string trace =
          std::to_string(threads) + " threads, batch " + std::to_string(batch);
      if (!walked.ok()) {
        ADD_FAILURE() << trace << ": " << walked.error().message;
        continue;
      }
      EXPECT_EQ(sink.stray.load(), 0) << trace;
      EXPECT_EQ(sink.oversized.load(), 0) << trace;
      EXPECT_EQ(sink.misplaced.load(), 0) << trace;
      EXPECT_EQ(sink.away.load(), 0) << trace;
      std::vector<std::string> all;
      for (auto& paths : sink.per_thread) all.insert(all.end(), paths.begin(), paths.end());
      Paths once(all.begin(), all.end());
      EXPECT_EQ(once.size(), all.size()) << trace;
      EXPECT_EQ(once, expected) << trace;
    }
  }
}

size_t open_descriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Batches keep their directories' listings open only up to a budget: a sink that holds on to
// every batch of a tree with more directories than that gets the rest as files that open from
// the root, each still resolving to its own file, and letting go of the batches closes every
// handle they held.
TEST(WalkThreads, BatchesHoldABoundedNumberOfListings) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  TempTree tree;
  Paths expected;
  constexpr int kDirectories = 700;
  for (int d = 0; d < kDirectories; ++d) {
    for (int f = 0; f < 2; ++f) {
      std::string file =
          "d" + std::to_string(d / 30) + "/e" + std::to_string(d) + "/f" + std::to_string(f);
      tree.write("t/" + file, file);
      expected.insert(file);
    }
  }
  struct Keeper final : BatchSink {
    void take(FileBatch& files, size_t) override {
      std::lock_guard lock(mutex);
      kept.push_back(std::move(files));
      files = FileBatch();
    }
    size_t batch_size() const override { return 64; }
    std::mutex mutex;
    std::vector<FileBatch> kept;
  };
  const std::string cwd = tree.path("t");
  const size_t before = open_descriptors();
  for (size_t threads : {1, 8}) {
    const std::string trace = std::to_string(threads) + " threads";
    Keeper sink;
    HashGlobOptions options;
    options.cwd = cwd;
    options.concurrency = threads;
    auto walked = walk_matching_files({}, walk_options(options), sink);
    ASSERT_TRUE(walked.ok()) << trace << ": " << walked.error().message;
    const size_t held = open_descriptors() - before;
    EXPECT_LE(held, 257u) << trace;  // at most 256 listings and the root
    std::set<const ListedDirectory*> own, other;
    Paths found;
    int misplaced = 0;
    for (const FileBatch& files : sink.kept) {
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string path(files.path(i).view());
        found.insert(path);
        AnchoredPath where = files.where(i);
        const std::string name(where.relative().view());
        char content[64] = {};
        int fd = ::openat(where.dirfd, name.c_str(), O_RDONLY);
        if (fd < 0 || ::read(fd, content, sizeof content - 1) < 0 || path != content) ++misplaced;
        if (fd >= 0) ::close(fd);
        bool here = files.directory()->path == path.substr(0, path.rfind('/') + 1);
        (here ? own : other).insert(files.directory().get());
      }
    }
    EXPECT_EQ(misplaced, 0) << trace;
    EXPECT_EQ(found, expected) << trace;
    EXPECT_GT(own.size(), 100u) << trace;  // most files open from their own directory
    EXPECT_EQ(other.size(), 1u) << trace;  // the rest from the root
    EXPECT_LE(own.size(), 256u) << trace;
    sink.kept.clear();
    EXPECT_EQ(open_descriptors(), before) << trace;
  }
}

}  // namespace
}  // namespace treesum
