#include "common/concurrent_map.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fs.h"

// Scalar XXH3 suffices for keys, which are short; inlined so that nothing clashes with the
// digest's kernels.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/thread.h"

static_assert(treesum::KeyedHash::kSecretSize >= XXH3_SECRET_SIZE_MIN);

namespace treesum {

size_t shard_count() {
  static const size_t count = [] {
    size_t online = online_processors();
    if (online == 0) return size_t{4};
    return std::bit_ceil(online * 4);
  }();
  return count;
}

KeyedHash KeyedHash::random() {
  KeyedHash hash;
  if (!random_bytes(hash.secret_, kSecretSize)) {
    // No system randomness at all: a secret that still differs between processes (the wall
    // clock, and the map's address where the address space is randomised) and, by the clock's
    // nanoseconds, between maps, spread over its bytes by splitmix64.
    auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    uint64_t state = now ^ (wall << 17) ^ reinterpret_cast<uintptr_t>(&hash);
    for (size_t i = 0; i < kSecretSize; i += sizeof(uint64_t)) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      std::memcpy(hash.secret_ + i, &z, std::min(sizeof z, kSecretSize - i));
    }
  }
  return hash;
}

size_t KeyedHash::operator()(std::string_view bytes) const {
  return static_cast<size_t>(
      XXH3_64bits_withSecret(bytes.data(), bytes.size(), secret_, kSecretSize));
}

}  // namespace treesum
