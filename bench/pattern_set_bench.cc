// The pattern set: decisions against gitignore-shaped lists of 1 to 10,000 patterns, next to
// one plain RE2 set over the same expressions; compile time; pathological globs on deep paths;
// throughput as threads are added. Every decision benchmark also reports how many allocations
// a decision makes once warm ("allocs").
//
//   cmake --preset bench -B build-bench && cmake --build build-bench
//   build-bench/pattern_set_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "glob/pattern_set.h"

// Counts every allocation of the process, so that a benchmark can report allocations per
// decision.
namespace {
std::atomic<uint64_t> allocation_count{0};
}

// The replaced operators below pair malloc with free; g++ 12 cannot see that through inlining
// and warns at every delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace treesum {
namespace {

// A gitignore-shaped list: mostly names, extensions, directories and anchored prefixes, a few
// negations, and one glob in 40 that only an automaton can answer.
std::vector<std::string> gitignore_patterns(size_t count) {
  static const char* kNames[] = {"node_modules", "dist", "build", "coverage", ".cache",
                                 "target",       "out",  ".next", "tmp",      ".DS_Store"};
  static const char* kExts[] = {"log", "tmp", "swp", "o", "pyc", "class", "map", "tsbuildinfo"};
  std::mt19937 rng(42);
  std::vector<std::string> patterns;
  for (size_t i = 0; patterns.size() < count; ++i) {
    std::string n = std::to_string(i);
    switch (rng() % 40) {
      case 0:
        patterns.push_back("src/*/gen" + n + "/*.ts");
        break;
      case 1:
        patterns.push_back("!keep" + n + ".log");
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        patterns.push_back(std::string(kNames[rng() % 10]) + (i % 2 ? "/" : ""));
        break;
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
        patterns.push_back("*." + std::string(kExts[rng() % 8]) + (i > 100 ? n : ""));
        break;
      case 12:
      case 13:
      case 14:
      case 15:
      case 16:
        patterns.push_back("dir" + n + "/");
        break;
      case 17:
      case 18:
      case 19:
      case 20:
      case 21:
        patterns.push_back("/packages/pkg" + n + "/build/**");
        break;
      case 22:
        patterns.push_back("**/tmp-" + n + "-*.[ch]");
        break;
      default:
        patterns.push_back("file" + n + ".txt");
        break;
    }
  }
  return patterns;
}

// Paths from the root of a monorepo: packages with sources, tests, builds and dependencies.
std::vector<std::string> monorepo_paths() {
  static const char* kDirs[] = {"src/components",     "src/lib",           "test", "build",
                                "node_modules/x/lib", "src/utils/deep/er", "docs"};
  static const char* kFiles[] = {"index.ts", "Button.tsx", "util.test.ts", "README.md",
                                 "main.o",   "styles.css", "package.json", "data.log"};
  std::mt19937 rng(7);
  std::vector<std::string> paths;
  for (int i = 0; i < 4096; ++i) {
    paths.push_back("packages/pkg" + std::to_string(rng() % 300) + "/" + kDirs[rng() % 7] + "/" +
                    kFiles[rng() % 8]);
  }
  return paths;
}

std::unique_ptr<PatternSet> compile_or_die(const std::vector<std::string>& patterns) {
  auto set = compile_pattern_set(patterns);
  if (!set.ok() || !set.value()) std::abort();
  return std::move(set.value());
}

void BM_Decide(benchmark::State& state) {
  auto set = compile_or_die(gitignore_patterns(state.range(0)));
  std::vector<std::string> paths = monorepo_paths();
  // Warm up: every path as file and as directory, often enough for the thread's slot to have
  // compiled its own copy of the automaton and for its DFA to have met every path.
  int included = 0;
  for (int round = 0; round < 20; ++round) {
    for (const std::string& path : paths) {
      included += decide_entry(*set, path, round % 2 == 0) == Decision::Include;
    }
  }
  size_t k = 0;
  uint64_t before = allocation_count.load();
  for (auto _ : state) {
    const std::string& path = paths[k++ & 4095];
    benchmark::DoNotOptimize(decide_entry(*set, path, (k & 7) == 0));
  }
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(allocation_count.load() - before) / static_cast<double>(k));
  state.SetItemsProcessed(static_cast<int64_t>(k));
  benchmark::DoNotOptimize(included);
}
BENCHMARK(BM_Decide)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// The peer: one RE2 set over every rule's expression, asked for all matches.
void BM_DecidePlainSet(benchmark::State& state) {
  std::vector<std::string> patterns = gitignore_patterns(state.range(0));
  patterns.push_back("!.git/**");
  std::vector<PatternRule> rules;
  for (const std::string& p : patterns) rules.push_back(*compile_pattern_line(p).value());
  RE2::Set set(glob_engine_options(kMatcherMemoryBudget), RE2::ANCHOR_BOTH);
  for (const PatternRule& rule : rules) set.Add(rule.regex, nullptr);
  if (!set.Compile()) {
    state.SkipWithError("the plain set does not compile within 10 MiB");
    return;
  }
  std::vector<std::string> paths = monorepo_paths();
  std::vector<int> matches;
  size_t k = 0;
  for (auto _ : state) {
    std::string_view candidate = paths[k++ & 4095];
    set.Match(re2::StringPiece(candidate.data(), candidate.size()), &matches);
    int best = -1;
    for (int m : matches) best = std::max(best, m);
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<int64_t>(k));
}
BENCHMARK(BM_DecidePlainSet)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

void BM_Compile(benchmark::State& state) {
  std::vector<std::string> patterns = gitignore_patterns(state.range(0));
  for (auto _ : state) {
    auto set = compile_pattern_set(patterns);
    benchmark::DoNotOptimize(set);
  }
  state.SetLabel(std::to_string(state.range(0)) + " patterns");
}
BENCHMARK(BM_Compile)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Pathological globs against 200-component paths: the automaton runs in linear time.
void BM_Pathological(benchmark::State& state) {
  std::vector<std::string> patterns = {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
                                       "**/a/**/a/**/a/**/a/**/a/b"};
  auto set = compile_or_die(patterns);
  std::string deep = "a";
  for (int i = 1; i < 199; ++i) deep += "/a";
  std::string names = "aaaaaaaa";
  for (int i = 1; i < 199; ++i) names += "/aaaaaaaa";
  std::vector<std::string> paths = {deep + "/c", names + "/aaaaaaac", deep + "/b"};
  size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(decide_entry(*set, paths[k++ % 3], false));
  state.SetItemsProcessed(static_cast<int64_t>(k));
}
BENCHMARK(BM_Pathological);

// The timed loop of the threaded benchmarks: each thread starts at its own place in `paths`.
void decide_on_threads(benchmark::State& state, const PatternSet& set,
                       const std::vector<std::string>& paths) {
  size_t k = static_cast<size_t>(state.thread_index()) * 613;
  size_t count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decide_entry(set, paths[k++ & 4095], false));
    ++count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(count));
}

// Every thread decides against one shared set; items per second over all threads.
void BM_DecideThreads(benchmark::State& state) {
  static std::unique_ptr<PatternSet> set;
  static std::vector<std::string> paths;
  if (state.thread_index() == 0) {
    set = compile_or_die(gitignore_patterns(state.range(0)));
    paths = monorepo_paths();
  }
  // Google Benchmark starts the timed loops of all threads together, after this set-up.
  decide_on_threads(state, *set, paths);
}
BENCHMARK(BM_DecideThreads)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

// Every decision needs the automaton: globs without a literal end or a literal directory.
void BM_DecideThreadsAutomaton(benchmark::State& state) {
  static std::unique_ptr<PatternSet> set;
  static std::vector<std::string> paths;
  if (state.thread_index() == 0) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 100; ++i) patterns.push_back("**/x" + std::to_string(i) + "*/**/?");
    set = compile_or_die(patterns);
    paths = monorepo_paths();
  }
  decide_on_threads(state, *set, paths);
}
BENCHMARK(BM_DecideThreadsAutomaton)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

// RE2 itself: one set shared by every thread (Arg 0) against a copy per thread (Arg 1). The
// shared set's DFA takes a lock and shares its state cache, which is why the matcher gives each
// thread slot its own copy.
void BM_Re2SetThreads(benchmark::State& state) {
  static std::vector<std::unique_ptr<RE2::Set>> sets;
  static std::vector<std::string> paths;
  auto make = [] {
    auto set =
        std::make_unique<RE2::Set>(glob_engine_options(kMatcherMemoryBudget), RE2::ANCHOR_BOTH);
    for (int i = 0; i < 100; ++i) {
      set->Add(compile_pattern_line("**/x" + std::to_string(i) + "*/**/?").value()->regex, nullptr);
    }
    if (!set->Compile()) std::abort();
    return set;
  };
  if (state.thread_index() == 0) {
    sets.clear();
    for (int t = 0; t < (state.range(0) ? state.threads() : 1); ++t) sets.push_back(make());
    paths = monorepo_paths();
  }
  size_t k = static_cast<size_t>(state.thread_index()) * 613;
  size_t count = 0;
  for (auto _ : state) {
    const RE2::Set& set = *sets[state.range(0) ? state.thread_index() : 0];
    benchmark::DoNotOptimize(set.Match(paths[k++ & 4095], nullptr));
    ++count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(count));
}
BENCHMARK(BM_Re2SetThreads)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

}  // namespace
}  // namespace treesum

BENCHMARK_MAIN();
