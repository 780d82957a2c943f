// XXH3 on NEON, which every 64-bit Arm processor has. Built on arm64 only.
#define XXH_VECTOR XXH_NEON
#include "hasher/xxh3_kernel_impl.h"

namespace treesum {

const Xxh3Kernel kXxh3Neon = {"neon", kernel_hash, kernel_reset, kernel_update, kernel_digest};

}  // namespace treesum
