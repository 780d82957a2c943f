// Times discovery without Node: `walk_tool DIR [THREADS] [RUNS] [PATTERN ...]` walks DIR RUNS
// times (default 7) and prints the file count and the median, minimum and maximum of the
// calls in milliseconds. For profiling the walk on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "glob/walk.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_tool DIR [THREADS] [RUNS] [PATTERN ...]\n");
    return 2;
  }
  treesum::HashGlobOptions options;
  options.cwd = argv[1];
  if (argc > 2) options.concurrency = std::strtoul(argv[2], nullptr, 10);
  int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  std::vector<std::string> patterns(argv + std::min(argc, 4), argv + argc);
  std::vector<double> times;
  size_t count = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto result = treesum::find_matching_files(patterns, options);
    auto end = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::fprintf(stderr, "walk_tool: %s\n", result.error().message.c_str());
      return 1;
    }
    count = result.value() ? result.value()->size() : 0;
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%zu files, median %.1f ms (min %.1f, max %.1f) over %d runs\n", count,
              times[times.size() / 2], times.front(), times.back(), runs);
  return 0;
}
