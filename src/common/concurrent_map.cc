#include "common/concurrent_map.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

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
  if (!kernel_random(hash.secret_, kSecretSize)) {
    // No kernel randomness at all: a secret that still differs between processes and, by the
    // clock's nanoseconds, between maps, spread over its bytes by splitmix64.
    auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t state = now ^ (uint64_t{static_cast<uint32_t>(getpid())} << 32) ^
                     reinterpret_cast<uintptr_t>(&hash);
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
