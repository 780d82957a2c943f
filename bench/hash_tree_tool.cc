// The hashing exports without Node:
//   hash_tree_tool DIR xxh3|git [RUNS] [--threads N] [--json] [--empty | PATTERN ...]
// runs the synchronous exports' walk and parallel phase (the packed digests that the add-on
// turns into its object) RUNS times (default 7) after one warm-up, and prints the median in
// milliseconds and the process's peak RSS (the packed digests, the read buffers), so that a
// slow export can be told apart from a slow phase or a slow result building. The patterns
// default to "**/*.*"; --empty takes the pattern list [] (every file the ignore rules leave).
// --threads N sizes the pool and the walk as the exports' `concurrency` does (default: the
// pool's default size and two walker threads); --json prints one JSON object.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    std::fprintf(stderr,
                 "usage: hash_tree_tool DIR xxh3|git [RUNS] [--threads N] [--json] "
                 "[--empty | PATTERN ...]\n");
    return 2;
  }
  treesum::HashGlobOptions options;
  options.cwd = argv[1];
  bool git = std::strcmp(argv[2], "git") == 0;
  int runs = 7;
  bool json = false, empty = false;
  std::vector<std::string> patterns;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      options.concurrency = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--empty") == 0) {
      empty = true;
    } else if (i == 3 && argv[i][0] >= '0' && argv[i][0] <= '9') {
      runs = std::max(1, std::atoi(argv[i]));
    } else {
      patterns.push_back(argv[i]);
    }
  }
  if (patterns.empty() && !empty) patterns.push_back("**/*.*");
  treesum::request_pool_size(options.concurrency);
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  size_t files = 0;
  for (int run = 0; run <= runs; ++run) {
    auto start = Clock::now();
    // The digests are released after the clock stops: in the add-on the encoding frees them.
    treesum::Result<treesum::PackedDigests<uint64_t>> xxh3 = treesum::Error{};
    treesum::Result<treesum::PackedDigests<treesum::GitDigest>> ids = treesum::Error{};
    if (git) {
      ids = treesum::pack_glob_git(patterns, options, treesum::kLibraryRule, nullptr);
    } else {
      xxh3 = treesum::pack_glob_xxh3(patterns, options, treesum::kLibraryRule, nullptr);
    }
    auto hashed = Clock::now();
    bool ok = git ? ids.ok() : xxh3.ok();
    if (!ok) {
      std::fprintf(stderr, "hash_tree_tool: hashing failed\n");
      return 1;
    }
    files = git ? ids.value().count : xxh3.value().count;
    if (run == 0) continue;  // warm-up
    times.push_back(std::chrono::duration<double, std::milli>(hashed - start).count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double rss = static_cast<double>(usage.ru_maxrss) / 1024;
  if (json) {
    std::printf(
        "{\"files\":%zu,\"threads\":%zu,\"runs\":%d,\"median_ms\":%.2f,\"peak_rss_mib\":%.1f}\n",
        files, treesum::worker_pool().threads(), runs, median(times), rss);
  } else {
    std::printf(
        "%zu files, pool %zu threads: walk and digests %.1f ms (median of %d runs); peak RSS "
        "%.1f MiB\n",
        files, treesum::worker_pool().threads(), median(times), runs, rss);
  }
  return 0;
}
