#include "common/concurrent_map.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace treesum {

size_t shard_count() {
  static const size_t count = [] {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return size_t{4};
    return std::bit_ceil(static_cast<size_t>(online) * 4);
  }();
  return count;
}

namespace {

// Fills the key from the kernel: getrandom, or /dev/urandom where that call is missing or
// filtered. Not std::random_device: its libstdc++ implementation may throw and binds to
// arc4random, which would raise the glibc that the portable binaries need to 2.36.
bool kernel_random(void* key, size_t size) {
  ssize_t got;
  do {
    got = getrandom(key, size, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(size)) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = read(fd, key, size);
  close(fd);
  return got == static_cast<ssize_t>(size);
}

}  // namespace

KeyedHash KeyedHash::random() {
  KeyedHash hash;
  uint64_t key[2];
  if (!kernel_random(key, sizeof key)) {
    // No kernel randomness at all: keys that still differ between processes and, by the clock's
    // nanoseconds, between maps.
    auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key[0] = now ^ (uint64_t{static_cast<uint32_t>(getpid())} << 32);
    key[1] = (now * 0x9e3779b97f4a7c15ull) ^ reinterpret_cast<uintptr_t>(&hash);
  }
  hash.k0_ = key[0];
  hash.k1_ = key[1];
  return hash;
}

namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

size_t KeyedHash::operator()(std::string_view bytes) const {
  uint64_t v0 = k0_ ^ 0x736f6d6570736575ull;
  uint64_t v1 = k1_ ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0_ ^ 0x6c7967656e657261ull;
  uint64_t v3 = k1_ ^ 0x7465646279746573ull;
  const char* p = bytes.data();
  size_t n = bytes.size();
  size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t i = whole; i < n; ++i) {
    last |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * (i - whole));
  }
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

}  // namespace treesum
