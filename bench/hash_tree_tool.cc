// The hashing exports without Node: `hash_tree_tool DIR xxh3|git [RUNS] [PATTERN ...]` runs
// discovery and then the parallel phase RUNS times (default 7) and prints the medians of each
// step in milliseconds, so that a slow export can be told apart from a slow phase or encoding,
// and the process's peak RSS (the file set, the result map, the plain map, the read buffers).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "glob/walk.h"
#include "hasher/pool.h"
#include "phase/digests.h"

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hash_tree_tool DIR xxh3|git [RUNS] [PATTERN ...]\n");
    return 2;
  }
  treesum::HashGlobOptions options;
  options.cwd = argv[1];
  bool git = std::strcmp(argv[2], "git") == 0;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  std::vector<std::string> patterns(argv + std::min(argc, 4), argv + argc);
  if (patterns.empty()) patterns.push_back("**/*.*");
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  std::vector<double> totals;
  size_t files = 0;
  treesum::worker_pool();
  for (int run = 0; run <= runs; ++run) {
    auto start = Clock::now();
    // The walk and the digests overlap: one figure for both. The results are released after
    // the clock stops: in the add-on the encoding frees them.
    treesum::Result<treesum::DigestMap<uint64_t>> xxh3 = treesum::Error{};
    treesum::Result<treesum::DigestMap<treesum::GitDigest>> ids = treesum::Error{};
    if (git) {
      ids = treesum::hash_glob_git(patterns, options);
    } else {
      xxh3 = treesum::hash_glob_xxh3(patterns, options);
    }
    auto hashed = Clock::now();
    bool ok = git ? ids.ok() : xxh3.ok();
    if (!ok) {
      std::fprintf(stderr, "hash_tree_tool: hashing failed\n");
      return 1;
    }
    files = git ? ids.value().size() : xxh3.value().size();
    if (run == 0) continue;  // warm-up
    totals.push_back(ms(start, hashed));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "%zu files, pool %zu threads: walk, digests and plain map %.1f ms "
      "(median of %d runs); peak RSS %.1f MiB\n",
      files, treesum::worker_pool().threads(), median(totals), runs,
      static_cast<double>(usage.ru_maxrss) / 1024);
  return 0;
}
