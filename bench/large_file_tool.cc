// One large file: `large_file_tool FILE [RUNS]` times, RUNS times each (default 5), the file
// digests of treesum (file_xxh3_digest, file_git_digest: chunked, in bounded memory) beside
// plain programs over the same file: OpenSSL SHA-1 and XXH3 over 256 KiB reads, and reading
// the file whole into a fresh buffer. Prints the median seconds and GB/s of each, and the
// process's peak RSS after treesum's digests (before the whole-file read, which needs the
// file's size in memory).
//
// OPENSSL_ia32cap=":~0x20000000" in the environment hides the SHA extensions from OpenSSL:
// the SHA-1 figures then show what the instructions are worth.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hasher/digest.h"
#include "hasher/xxh3.h"

namespace {

constexpr size_t kChunk = 256 << 10;

double median_seconds(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class Consume>
void read_in_chunks(const char* path, Consume consume) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kChunk);
    if (n <= 0) break;
    consume(buffer.get(), static_cast<size_t>(n));
  }
  ::close(fd);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: large_file_tool FILE [RUNS]\n");
    return 2;
  }
  const std::string path = argv[1];
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  double gigabytes = static_cast<double>(status.st_size) / 1e9;
  auto report = [&](const char* name, double seconds) {
    std::printf("  %-40s %7.3f s %7.2f GB/s\n", name, seconds, gigabytes / seconds);
  };
  std::printf("%s: %.2f GB, medians of %d runs (XXH3 kernel %s)\n", path.c_str(), gigabytes, runs,
              treesum::xxh3_kernel().name);

  uint64_t sink = 0;
  report("treesum file_xxh3_digest", median_seconds(runs, [&] {
           auto digest = treesum::file_xxh3_digest(path);
           if (digest.ok() && digest.value()) sink ^= *digest.value();
         }));
  report("treesum file_git_digest", median_seconds(runs, [&] {
           auto digest = treesum::file_git_digest(path);
           if (digest.ok() && digest.value()) sink ^= digest.value()->front();
         }));
  long treesum_rss = peak_rss_kib();

  report("XXH3 streamed over 256 KiB reads", median_seconds(runs, [&] {
           treesum::Xxh3Stream stream;
           read_in_chunks(path.c_str(),
                          [&](const char* data, size_t size) { stream.update(data, size); });
           sink ^= stream.digest();
         }));
  report("OpenSSL SHA-1 over 256 KiB reads", median_seconds(runs, [&] {
           EVP_MD_CTX* context = EVP_MD_CTX_new();
           EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
           read_in_chunks(path.c_str(), [&](const char* data, size_t size) {
             EVP_DigestUpdate(context, data, size);
           });
           unsigned char md[EVP_MAX_MD_SIZE];
           unsigned int size = 0;
           EVP_DigestFinal_ex(context, md, &size);
           EVP_MD_CTX_free(context);
           sink ^= md[0];
         }));
  report("read whole into a fresh buffer", median_seconds(runs, [&] {
           int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
           size_t size = static_cast<size_t>(status.st_size);
           char* buffer = static_cast<char*>(std::malloc(size));
           size_t got = 0;
           while (buffer != nullptr && got < size) {
             ssize_t n = ::read(fd, buffer + got, size - got);
             if (n <= 0) break;
             got += static_cast<size_t>(n);
           }
           if (buffer != nullptr) sink ^= static_cast<unsigned char>(buffer[got / 2]);
           std::free(buffer);
           ::close(fd);
         }));
  std::printf("peak RSS after treesum's digests: %.1f MiB (checksum %llu)\n",
              static_cast<double>(treesum_rss) / 1024, static_cast<unsigned long long>(sink & 1));
  return 0;
}
