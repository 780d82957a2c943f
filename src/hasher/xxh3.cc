#include "hasher/xxh3.h"

namespace treesum {

const Xxh3Kernel& xxh3_kernel() {
#if defined(__x86_64__)
  // The compiler's check also asks the operating system (XGETBV) whether it saves the AVX
  // registers, so a processor with AVX2 under a kernel that disabled it gets SSE2.
  static const Xxh3Kernel& chosen = __builtin_cpu_supports("avx2") ? kXxh3Avx2 : kXxh3Sse2;
  return chosen;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return kXxh3Neon;
#else
  return kXxh3Scalar;
#endif
}

}  // namespace treesum
