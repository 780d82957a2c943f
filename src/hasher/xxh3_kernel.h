// One build of the XXH3-64 routines (seed 0, default secret) for one vector instruction set.
//
// xxh3_scalar.cc, xxh3_sse2.cc, xxh3_avx2.cc and xxh3_neon.cc each compile the xxHash reference
// header for their instruction set and publish a table of these routines; xxh3.cc picks one at
// run time. This header is all
// that those two files share with the rest of the program: plain C types only, so that nothing
// compiled for AVX2 can be merged by the linker into code that runs on a processor without it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace treesum {

// Room for the reference implementation's streaming state; each kernel file checks that its
// state fits.
inline constexpr size_t kXxh3StateSize = 640;
inline constexpr size_t kXxh3StateAlign = 64;

struct Xxh3Kernel {
  const char* name;
  // The one-shot digest of `size` bytes at `data`.
  uint64_t (*hash)(const void* data, size_t size);
  // Streaming: `state` points to kXxh3StateSize bytes aligned to kXxh3StateAlign.
  void (*reset)(void* state);
  void (*update)(void* state, const void* data, size_t size);
  uint64_t (*digest)(const void* state);
};

// Built everywhere: the reference.
extern const Xxh3Kernel kXxh3Scalar;
// Built on x86-64 only.
extern const Xxh3Kernel kXxh3Sse2;
extern const Xxh3Kernel kXxh3Avx2;
// Built on arm64 only.
extern const Xxh3Kernel kXxh3Neon;

}  // namespace treesum
