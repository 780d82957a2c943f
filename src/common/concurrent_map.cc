#include "common/concurrent_map.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

// Scalar XXH3 suffices for keys, which are short; inlined so that nothing clashes with the
// digest's kernels.
#define XXH_INLINE_ALL
#include <xxhash.h>

static_assert(treesum::KeyedHash::kSecretSize >= XXH3_SECRET_SIZE_MIN);

namespace treesum {

size_t shard_count() {
  static const size_t count = [] {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return size_t{4};
    return std::bit_ceil(static_cast<size_t>(online) * 4);
  }();
  return count;
}

KeyedHash KeyedHash::random() {
  KeyedHash hash;
  size_t filled = 0;
  while (filled < kSecretSize) {
    ssize_t n = getrandom(hash.secret_ + filled, kSecretSize - filled, 0);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled < kSecretSize) {
    std::random_device device;
    for (size_t i = 0; i < kSecretSize; i += sizeof(uint32_t)) {
      uint32_t word = device();
      std::memcpy(hash.secret_ + i, &word, std::min(sizeof word, kSecretSize - i));
    }
  }
  return hash;
}

size_t KeyedHash::operator()(std::string_view bytes) const {
  return static_cast<size_t>(
      XXH3_64bits_withSecret(bytes.data(), bytes.size(), secret_, kSecretSize));
}

}  // namespace treesum
