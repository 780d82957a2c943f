// The digest cache's own costs at scale: a cache of N entries (default 1,000,000) written once,
// then loaded R times; prints the file's bytes per entry beside the paths' own bytes, the load
// time per entry and per byte, the lookups' time, and the memory a loaded cache holds.
//
//   build-bench/cache_tool [ENTRIES] [RUNS]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cache/digest_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory of the process in bytes.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace treesum;
  size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  char pattern[] = "/tmp/treesum-cache-tool-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  std::string file = dir + "/cache";

  // Paths shaped like a monorepo's: packages, directories, names with extensions.
  std::vector<std::string> paths;
  paths.reserve(entries);
  size_t path_bytes = 0;
  for (size_t i = 0; i < entries; ++i) {
    paths.push_back("packages/pkg" + std::to_string(i / 5000) + "/src/dir" +
                    std::to_string(i / 50 % 100) + "/file" + std::to_string(i) + ".ts");
    path_bytes += paths.back().size();
  }
  const int64_t started = clock_now_ns() + int64_t{3600} * 1'000'000'000;
  {
    auto cache = DigestCache::open(file, dir, started);
    for (size_t i = 0; i < entries; ++i) {
      FileStatus status;
      status.size = 100 + i % 5000;
      status.mtime_ns = 1'700'000'000'000'000'000 + static_cast<int64_t>(i) * 1000;
      status.ctime_ns = status.mtime_ns + 7;
      status.inode = 1'000'000 + i;
      status.device = 2049;
      status.mode = S_IFREG | 0644;
      cache->record(paths[i], Recipe{DigestKind::GitId, kLibraryRule}, status,
                    *stored_of(std::string(40, 'a')));
    }
    auto begin = Clock::now();
    Status saved = cache->save();
    if (!saved.ok()) {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      return 1;
    }
    std::printf("write (with fsync): %.1f ms\n", 1e3 * seconds_since(begin));
  }
  struct stat st;
  ::stat(file.c_str(), &st);
  const double file_bytes = static_cast<double>(st.st_size);

  std::vector<double> loads, lookups;
  size_t held = 0;
  for (int run = 0; run < runs; ++run) {
    size_t before = resident_bytes();
    auto begin = Clock::now();
    auto cache = DigestCache::open(file, dir, started);
    loads.push_back(seconds_since(begin));
    // The first load's growth: later ones reuse what the allocator kept from the one before.
    if (run == 0) held = resident_bytes() - before;
    if (cache->loaded_entries() != entries) {
      std::fprintf(stderr, "loaded %zu of %zu entries\n", cache->loaded_entries(), entries);
      return 1;
    }
    // Every entry asked for once with a status that does not match: the lookup's full cost.
    begin = Clock::now();
    size_t found = 0;
    FileStatus other;
    for (const std::string& path : paths) {
      found += cache->lookup(path, Recipe{DigestKind::GitId, kLibraryRule}, other).has_value();
    }
    lookups.push_back(seconds_since(begin));
    if (found != 0) return 1;
  }
  std::sort(loads.begin(), loads.end());
  std::sort(lookups.begin(), lookups.end());
  double load = loads[loads.size() / 2];
  double n = static_cast<double>(entries);
  std::printf("entries: %zu, file: %.1f MB, %.1f bytes per entry = %.1f + the path's %.1f\n",
              entries, file_bytes / 1e6, file_bytes / n, (file_bytes - path_bytes) / n,
              path_bytes / n);
  std::printf("load (median of %d): %.1f ms = %.3f us per entry = %.4f us per byte\n", runs,
              1e3 * load, 1e6 * load / n, 1e6 * load / file_bytes);
  std::printf("lookup, one thread: %.3f us per entry\n", 1e6 * lookups[lookups.size() / 2] / n);
  std::printf("memory held by a loaded cache: %.1f MB = %.1f bytes per entry beyond the file\n",
              static_cast<double>(held) / 1e6, (static_cast<double>(held) - file_bytes) / n);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
