// XXH3 on SSE2, which every x86-64 processor has: the fallback of the run-time choice there.
// Built on x86 only.
#define XXH_VECTOR XXH_SSE2
#include "hasher/xxh3_kernel_impl.h"

namespace treesum {

const Xxh3Kernel kXxh3Sse2 = {"sse2", kernel_hash, kernel_reset, kernel_update, kernel_digest};

}  // namespace treesum
