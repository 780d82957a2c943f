// XXH3 on AVX2; this file alone is compiled with -mavx2 (and only for x86-64), and xxh3.cc calls
// it only on processors (and operating systems) that support AVX2.
#define XXH_VECTOR XXH_AVX2
#include "hasher/xxh3_kernel_impl.h"

namespace treesum {

const Xxh3Kernel kXxh3Avx2 = {"avx2", kernel_hash, kernel_reset, kernel_update, kernel_digest};

}  // namespace treesum
