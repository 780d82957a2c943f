// Digests in memory and per small file: what one file costs beyond its read.
//
//   cmake --preset bench && cmake --build build-bench && build-bench/digest_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "hasher/digest.h"
#include "hasher/xxh3.h"

namespace {

// The fixed seed gives the same bytes in every run, so timings stay comparable. Line feeds fall at
// 60, 121, 182 and so on, making 61-byte lines. With crlf the carriage return replaces the letter
// before the feed (59, 120), so both variants have exactly `size` bytes.
std::string text_of(size_t size, bool crlf) {
  std::mt19937 random(42);
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + random() % 26);
  // The bound keeps the last byte a letter: size 64 gets one feed at 60, size 61 gets none, and
  // size 0 stays empty.
  for (size_t i = 60; i + 1 < size; i += 61) {
    if (crlf) text[i - 1] = '\r';
    text[i] = '\n';
  }
  return text;
}

void BM_Xxh3(benchmark::State& state) {
  std::string data = text_of(static_cast<size_t>(state.range(0)), false);
  // The text is built before the timed loop, so only hashing is measured; DoNotOptimize keeps the
  // unused result from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(treesum::xxh3_digest(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Xxh3)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

// One kernel, named by its table, against the run-time choice above.
void BM_Xxh3Kernel(benchmark::State& state, const treesum::Xxh3Kernel* kernel) {
  std::string data = text_of(static_cast<size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(kernel->hash(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
#if defined(__x86_64__)
BENCHMARK_CAPTURE(BM_Xxh3Kernel, sse2, &treesum::kXxh3Sse2)->Arg(64 << 10)->Arg(1 << 20);
#endif
BENCHMARK_CAPTURE(BM_Xxh3Kernel, scalar, &treesum::kXxh3Scalar)->Arg(64 << 10)->Arg(1 << 20);

void BM_GitBlob(benchmark::State& state) {
  std::string data = text_of(static_cast<size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(treesum::git_blob_digest(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GitBlob)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);

void BM_Normalize(benchmark::State& state) {
  const std::string original = text_of(static_cast<size_t>(state.range(0)), state.range(1) != 0);
  std::string data;
  for (auto _ : state) {
    // Normalising rewrites the buffer in place, so each iteration needs a fresh copy, or later
    // ones would meet already normalised text. The copy is part of the measured time.
    data = original;
    benchmark::DoNotOptimize(treesum::normalize_line_endings(data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The second argument picks the line endings: 0 for LF, 1 for CRLF.
BENCHMARK(BM_Normalize)->Args({1 << 20, 0})->Args({1 << 20, 1});

// One small file from open to digest, warm cache.
template <bool kGit>
void BM_SmallFile(benchmark::State& state) {
  // mkstemp replaces the X's in place, so this must be a writable array.
  char path[] = "/tmp/treesum-bench-XXXXXX";
  int fd = mkstemp(path);
  std::string content = text_of(static_cast<size_t>(state.range(0)), false);
  // A failed mkstemp short-circuits the write; for size 0 a write returning 0 counts as success.
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    state.SkipWithError("cannot write the file");
    return;
  }
  close(fd);
  for (auto _ : state) {
    if constexpr (kGit) {
      benchmark::DoNotOptimize(treesum::file_git_digest(path));
    } else {
      benchmark::DoNotOptimize(treesum::file_xxh3_digest(path));
    }
  }
  unlink(path);
}
BENCHMARK(BM_SmallFile<false>)->Arg(0)->Arg(1024)->Arg(16 << 10);
BENCHMARK(BM_SmallFile<true>)->Arg(0)->Arg(1024)->Arg(16 << 10);

}  // namespace

BENCHMARK_MAIN();
