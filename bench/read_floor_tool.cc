// The floor under any hashing of a file list: `read_floor_tool LIST THREADS [RUNS] [--fresh]`
// opens, sizes, reads whole and closes every file of LIST (paths separated by NUL bytes) on
// THREADS threads, RUNS times (default 7), and prints the median, minimum and maximum wall time
// in milliseconds with the file and byte counts. No digest, no normalisation, no result map.
//
// By default each thread reuses one buffer, as the hashing does for small files; --fresh
// allocates a buffer of the file's size for every file (what reading whole into a new buffer
// costs, page faults included).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Totals {
  std::atomic<size_t> files{0}, bytes{0}, failures{0};
};

// One file: the same system calls the hashing makes for a small file.
void read_whole(const std::string& path, std::vector<char>& reused, bool fresh, Totals& totals) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    totals.failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    totals.failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  size_t want = static_cast<size_t>(status.st_size) + 1;
  std::unique_ptr<char[]> own;
  char* buffer;
  if (fresh) {
    own.reset(new char[want]);
    buffer = own.get();
  } else {
    if (reused.size() < want) reused.resize(want);
    buffer = reused.data();
  }
  size_t got = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer + got, want - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got >= static_cast<size_t>(status.st_size) || got == want) break;
  }
  ::close(fd);
  totals.files.fetch_add(1, std::memory_order_relaxed);
  totals.bytes.fetch_add(got, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_floor_tool LIST THREADS [RUNS] [--fresh]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> paths;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) paths.emplace_back(list, start, end - start);
    start = end + 1;
  }
  size_t threads = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10));
  int runs = 7;
  bool fresh = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh") == 0) {
      fresh = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }

  std::vector<double> times;
  Totals totals;
  for (int run = 0; run < runs; ++run) {
    totals.files = 0;
    totals.bytes = 0;
    totals.failures = 0;
    std::atomic<size_t> next{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<char> buffer;
        // Small batches keep the shared counter off the critical path.
        constexpr size_t kBatch = 16;
        for (;;) {
          size_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
          if (first >= paths.size()) break;
          size_t last = std::min(paths.size(), first + kBatch);
          for (size_t i = first; i < last; ++i) read_whole(paths[i], buffer, fresh, totals);
        }
      });
    }
    for (auto& worker : workers) worker.join();
    auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "{\"files\":%zu,\"bytes\":%zu,\"failures\":%zu,\"threads\":%zu,\"runs\":%d,"
      "\"median_ms\":%.2f,\"min_ms\":%.2f,\"max_ms\":%.2f}\n",
      totals.files.load(), totals.bytes.load(), totals.failures.load(), threads, runs,
      times[times.size() / 2], times.front(), times.back());
  return 0;
}
