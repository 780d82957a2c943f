#include "hasher/xxh3.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace treesum {
namespace {

#if defined(__x86_64__)
// AVX2 where the processor has it and the operating system saves the AVX registers (XGETBV),
// so that a processor with AVX2 under a kernel that disabled it gets SSE2. Asked of CPUID
// directly: the compiler's __builtin_cpu_supports needs a runtime symbol that macOS lacks.
bool has_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 6) != 6) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_AVX2) != 0;
}
#endif

}  // namespace

const Xxh3Kernel& xxh3_kernel() {
#if defined(__x86_64__)
  static const Xxh3Kernel& chosen = has_avx2() ? kXxh3Avx2 : kXxh3Sse2;
  return chosen;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return kXxh3Neon;
#else
  return kXxh3Scalar;
#endif
}

}  // namespace treesum
