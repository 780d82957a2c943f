// XXH3 on plain 64-bit arithmetic: the kernel of processors without one of their own, and on
// every processor the reference that the tests hold the vector kernels to.
#define XXH_VECTOR XXH_SCALAR
#include "hasher/xxh3_kernel_impl.h"

namespace treesum {

const Xxh3Kernel kXxh3Scalar = {"scalar", kernel_hash, kernel_reset, kernel_update, kernel_digest};

}  // namespace treesum
