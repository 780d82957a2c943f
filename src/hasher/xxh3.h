// XXH3-64 with seed 0 and the default secret, on the widest vector unit the processor offers
// (on x86-64 AVX2 where it and the operating system support it, else SSE2; NEON on arm64; plain
// arithmetic elsewhere), chosen once per process.
//
// Thread-safe: the choice is made on first use and never changes; a stream belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hasher/xxh3_kernel.h"

namespace treesum {

// The kernel that this processor runs.
const Xxh3Kernel& xxh3_kernel();

// The incremental form: any split of the same bytes over `update` calls gives the digest of the
// one-shot call over all of them.
class Xxh3Stream {
 public:
  Xxh3Stream() : kernel_(&xxh3_kernel()) { kernel_->reset(state_); }
  explicit Xxh3Stream(const Xxh3Kernel& kernel) : kernel_(&kernel) { kernel_->reset(state_); }
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;

  void update(const void* data, size_t size) { kernel_->update(state_, data, size); }
  uint64_t digest() const { return kernel_->digest(state_); }

 private:
  const Xxh3Kernel* kernel_;
  alignas(kXxh3StateAlign) unsigned char state_[kXxh3StateSize];
};

}  // namespace treesum
