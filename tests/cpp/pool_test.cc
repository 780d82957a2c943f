#include "hasher/pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "phase/phase.h"

namespace treesum {
namespace {

TEST(PoolSize, FromEnvironmentSettings) {
  struct Case {
    const char* num_threads;
    const char* num_cpus;
    long online;
    size_t expected;
  } cases[] = {
      {nullptr, nullptr, 8, 8},   // neither set: online processors
      {nullptr, nullptr, -1, 1},  // ... or 1 when unknown
      {nullptr, nullptr, 0, 1},
      {"3", nullptr, 8, 3},
      {"3", "5", 8, 3},  // the primary setting wins
      {"0", "5", 8, 8},  // 0 means the processor count, not the older setting
      {"0", nullptr, -1, 1},
      {"", "5", 8, 5},  // not a decimal number: the older setting is next
      {"abc", "5", 8, 5},
      {"-2", "5", 8, 5},
      {"+2", "5", 8, 5},
      {" 2", "5", 8, 5},
      {"2 ", "5", 8, 5},
      {"2.5", "5", 8, 5},
      {"99999999999999999999999", "5", 8, 5},  // beyond size_t
      {nullptr, "0", 8, 8},                    // the older setting must be positive
      {nullptr, "-3", 8, 8},
      {nullptr, "x", 8, 8},
      {nullptr, "12", 8, 12},
      {"007", nullptr, 8, 7},
      {"100000", nullptr, 8, kMaxDefaultPoolSize},  // a typo must not exhaust the host
      {nullptr, "100000", 8, kMaxDefaultPoolSize},
      {nullptr, nullptr, 100000, kMaxDefaultPoolSize},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_size_from(c.num_threads, c.num_cpus, c.online), c.expected)
        << (c.num_threads ? c.num_threads : "(unset)") << " / "
        << (c.num_cpus ? c.num_cpus : "(unset)") << " / " << c.online;
  }
}

// Every index of [0, count) is covered by exactly one piece, on pools of several sizes.
TEST(Pool, PiecesCoverTheRangeExactlyOnce) {
  for (size_t threads : {1, 2, 3, 8}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (size_t count : {0, 1, 2, 3, 5, 16, 64, 1000}) {
      std::vector<std::atomic<int>> hits(count);
      std::atomic<size_t> pieces{0};
      pool.for_each_piece(count, [&](size_t begin, size_t end) {
        EXPECT_LT(begin, end);
        EXPECT_LE(end, count);
        pieces.fetch_add(1);
        for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << threads << "/" << i;
      EXPECT_EQ(pieces.load() > 0, count > 0);
    }
  }
}

// A range on a pool whose threads are all free ends in about one piece per thread, so the
// cost of splitting stays small however long the range is.
TEST(Pool, SplitsIntoAboutOnePiecePerThreadWhenUndisturbed) {
  WorkerPool pool(1);
  std::vector<std::pair<size_t, size_t>> pieces;
  pool.for_each_piece(1000, [&](size_t begin, size_t end) { pieces.emplace_back(begin, end); });
  // One thread: nothing can be stolen, so the budget of 1 allows exactly one split in halves.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::make_pair(size_t{0}, size_t{500}));
  EXPECT_EQ(pieces[1], std::make_pair(size_t{500}, size_t{1000}));
}

TEST(Pool, FewerThanTwoUnitsOrNoThreadsRunOnTheCallingThread) {
  WorkerPool four(4);
  WorkerPool none(0);
  EXPECT_EQ(none.threads(), 0u);
  struct Case {
    WorkerPool* pool;
    size_t count;
  } cases[] = {{&four, 1}, {&none, 1}, {&none, 50}};
  for (const Case& c : cases) {
    std::set<std::thread::id> seen;
    std::mutex mutex;
    c.pool->for_each_piece(c.count, [&](size_t, size_t) {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()}) << c.count;
  }
}

// Pieces that take a while are stolen by idle threads, and none of it runs on the caller.
TEST(Pool, SlowPiecesSpreadOverThreads) {
  WorkerPool pool(4);
  std::set<std::thread::id> seen;
  std::mutex mutex;
  pool.for_each_piece(16, [&](size_t, size_t) {
    {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

// The waiting caller is called back on its own thread while pieces run, and not at all when
// the work runs on it directly.
TEST(Pool, WaitingCallerIsCalledBackOnItsOwnThread) {
  WorkerPool pool(2);
  std::atomic<int> running{0};
  std::atomic<bool> called_elsewhere{false};
  int calls = 0;
  pool.for_each_piece(
      4,
      [&](size_t, size_t) {
        running.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        running.fetch_sub(1);
      },
      [&, caller = std::this_thread::get_id()] {
        if (std::this_thread::get_id() != caller) called_elsewhere = true;
        ++calls;
      });
  EXPECT_GT(calls, 0);
  EXPECT_FALSE(called_elsewhere.load());
  EXPECT_EQ(running.load(), 0);
  int direct_calls = 0;
  pool.for_each_piece(
      1, [](size_t, size_t) {}, [&] { ++direct_calls; });
  EXPECT_EQ(direct_calls, 0);
}

// Several callers at once (the JavaScript main thread and workers) and work that starts more
// work from inside a piece.
TEST(Pool, ConcurrentCallersAndNestedWork) {
  WorkerPool pool(3);
  constexpr size_t kCallers = 4, kOuter = 20, kInner = 50;
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        pool.for_each_piece(kOuter, [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) {
            pool.for_each_piece(kInner, [&](size_t b, size_t e) { total.fetch_add(e - b); });
          }
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(total.load(), kCallers * 5 * kOuter * kInner);
}

// A call made while another keeps every thread busy waits for a piece of that work, not for
// all of it: work from outside the pool is taken before a thread's own next piece.
TEST(Pool, ACallMadeWhileAnotherKeepsEveryThreadBusyWaitsForOnePiece) {
  WorkerPool pool(2);
  constexpr size_t kUnits = 1200;
  std::atomic<size_t> done{0};
  std::mutex mutex;
  std::set<std::thread::id> busy;
  std::thread first([&] {
    pool.for_each_piece(kUnits, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        {
          std::lock_guard lock(mutex);
          busy.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.fetch_add(1);
      }
    });
  });
  for (;;) {
    std::lock_guard lock(mutex);
    if (busy.size() == 2) break;
  }
  size_t before = done.load();
  std::atomic<bool> ran{false};
  pool.for_each_piece(2, [&](size_t, size_t) { ran = true; });
  size_t waited_for = done.load() - before;
  first.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(done.load(), kUnits);
  // A piece is a quarter of the work and each thread ends the one it is in, so the call waits
  // for at most half of it; a thread that looked for other work only once its own share was
  // done would make it wait for nearly all that is left.
  EXPECT_LT(waited_for, kUnits / 2);
}

// The process-wide pool can be sized only once, so each case runs in a fresh process.
class PoolRequest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#define EXPECT_IN_FRESH_PROCESS(body) \
  EXPECT_EXIT(                        \
      {                               \
        body;                         \
        std::exit(0);                 \
      },                              \
      ::testing::ExitedWithCode(0), "")

// The nice value of the calling thread (Linux: per thread).
int thread_nice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, 0);
}

// A background pool's threads run at a lower CPU weight than the thread that made the pool; a
// foreground pool's at the same. Neither changes the calling thread's own.
TEST(Pool, BackgroundThreadsRunAtALowerWeight) {
  const int own = thread_nice();
  for (Priority priority : {Priority::Foreground, Priority::Background}) {
    WorkerPool pool(2, priority);
    std::mutex mutex;
    std::set<int> seen;
    pool.for_each_piece(64, [&](size_t, size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mutex);
      seen.insert(thread_nice());
    });
    int expected = priority == Priority::Background ? std::min(own + kBackgroundNice, 19) : own;
    EXPECT_EQ(seen, std::set<int>{expected}) << (priority == Priority::Background ? "bg" : "fg");
    EXPECT_EQ(thread_nice(), own);
  }
}

// The two process-wide pools are distinct: a foreground call made while background work keeps
// every background thread busy finds idle threads of its own and does not wait for that work.
// Exits with 0 when it does not wait.
void foreground_call_beside_busy_background_pool() {
  request_pool_size(2, Priority::Foreground);
  request_pool_size(2, Priority::Background);
  if (&worker_pool(Priority::Foreground) == &worker_pool(Priority::Background)) std::exit(1);
  std::atomic<bool> release{false}, started{false};
  std::thread background([&] {
    worker_pool(Priority::Background).for_each_piece(2, [&](size_t, size_t) {
      started = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!started.load()) std::this_thread::yield();
  std::atomic<size_t> ran{0};
  worker_pool(Priority::Foreground).for_each_piece(100, [&](size_t begin, size_t end) {
    ran.fetch_add(end - begin);
  });
  bool done_first = ran.load() == 100 && !release.load();
  release = true;
  background.join();
  std::exit(done_first ? 0 : 2);
}

TEST_F(PoolRequest, ForegroundCallsDoNotWaitForBackgroundWork) {
  EXPECT_IN_FRESH_PROCESS(foreground_call_beside_busy_background_pool());
}

TEST_F(PoolRequest, FirstRequestFixesTheSize) {
  EXPECT_IN_FRESH_PROCESS({
    request_pool_size(3);
    if (worker_pool().threads() != 3) std::exit(1);
    request_pool_size(5);
    if (worker_pool().threads() != 3) std::exit(2);
    request_pool_size(0);
    if (worker_pool().threads() != 3) std::exit(3);
  });
}

TEST_F(PoolRequest, ZeroMeansTheDefaultSize) {
  EXPECT_IN_FRESH_PROCESS({
    ::setenv("TREESUM_NUM_THREADS", "2", 1);
    request_pool_size(0);
    if (worker_pool().threads() != 2) std::exit(1);
  });
}

TEST_F(PoolRequest, FirstUseWithoutRequestFixesTheDefault) {
  EXPECT_IN_FRESH_PROCESS({
    ::unsetenv("TREESUM_NUM_THREADS");
    ::setenv("TREESUM_NUM_CPUS", "5", 1);
    if (worker_pool().threads() != 5) std::exit(1);
    request_pool_size(9);
    if (worker_pool().threads() != 5) std::exit(2);
  });
}

}  // namespace
}  // namespace treesum
