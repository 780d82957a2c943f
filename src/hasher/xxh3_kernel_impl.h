// The body of a kernel file: the xxHash reference header compiled inline for the XXH_VECTOR
// that the including file defines (the header's own choice when it defines none), wrapped into
// the routines of an `Xxh3Kernel`. Include from kernel files only, once each.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "hasher/xxh3_kernel.h"

static_assert(sizeof(XXH3_state_t) <= treesum::kXxh3StateSize);
static_assert(alignof(XXH3_state_t) <= treesum::kXxh3StateAlign);

namespace treesum {
namespace {

uint64_t kernel_hash(const void* data, size_t size) {
  return XXH3_64bits(data, size);
}

void kernel_reset(void* state) {
  // Only the fields that reset sets are meaningful, so the rest of the state may stay garbage.
  XXH3_64bits_reset(static_cast<XXH3_state_t*>(state));
}

void kernel_update(void* state, const void* data, size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

uint64_t kernel_digest(const void* state) {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state));
}

}  // namespace
}  // namespace treesum
