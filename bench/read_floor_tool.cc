// The floor under any hashing of a file list:
//   read_floor_tool LIST THREADS [RUNS] [--fresh] [--root DIR] [--digest xxh3|git]
// opens, sizes, reads whole and closes every file of LIST (paths separated by NUL bytes) on
// THREADS threads, RUNS times (default 7), and prints the median, minimum and maximum wall time
// in milliseconds with the file and byte counts. No walk, no result map, no JavaScript.
//
// By default each thread reuses one buffer, as the hashing does for small files; --fresh
// allocates a buffer of the file's size for every file (what reading whole into a new buffer
// costs, page faults included).
//
// The digest floor: --digest also normalises each file's line endings as the library does and
// takes its XXH3-64 or git blob id (the library's own digest routines); --root DIR opens the
// LIST's paths relative to DIR, held open, in sorted order, which is the least a file's open
// costs. Together they are the floor under hashGlobXxhash and hashGlobGit.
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

#include "hasher/digest.h"

namespace {

enum class Digest { None, Xxh3, Git };

struct Totals {
  std::atomic<size_t> files{0}, bytes{0}, failures{0};
  std::atomic<uint64_t> checksum{0};  // keeps the digests from being optimised away
};

// One file: the same system calls the hashing makes for a small file.
void read_whole(int dir, const std::string& path, std::vector<char>& reused, bool fresh,
                Digest digest, Totals& totals) {
  int fd = ::openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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
  if (digest != Digest::None) {
    size_t size = got;
    if (!treesum::is_binary(std::string_view(buffer, size))) {
      size = treesum::normalize_line_endings(buffer, size);
    }
    std::string_view content(buffer, size);
    if (digest == Digest::Xxh3) {
      totals.checksum.fetch_xor(treesum::xxh3_digest(content), std::memory_order_relaxed);
    } else {
      totals.checksum.fetch_xor(static_cast<unsigned char>(treesum::git_blob_digest(content)[0]),
                                std::memory_order_relaxed);
    }
  }
  totals.files.fetch_add(1, std::memory_order_relaxed);
  totals.bytes.fetch_add(got, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: read_floor_tool LIST THREADS [RUNS] [--fresh] [--root DIR] "
                 "[--digest xxh3|git]\n");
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
  Digest digest = Digest::None;
  int dir = AT_FDCWD;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh") == 0) {
      fresh = true;
    } else if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      dir = ::open(argv[++i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        std::perror("read_floor_tool: --root");
        return 2;
      }
      std::sort(paths.begin(), paths.end());
    } else if (std::strcmp(argv[i], "--digest") == 0 && i + 1 < argc) {
      ++i;
      digest = std::strcmp(argv[i], "git") == 0 ? Digest::Git : Digest::Xxh3;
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
          for (size_t i = first; i < last; ++i) {
            read_whole(dir, paths[i], buffer, fresh, digest, totals);
          }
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
