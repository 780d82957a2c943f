// The Linux backend of the platform layer: listings straight from getdents64, O_PATH anchors,
// getrandom, per-thread nice values and huge-page read buffers. The rest is fs_unix.cc's.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/fs.h"
#include "common/fs_unix.h"
#include "common/thread.h"

namespace treesum {

const int unix_backend::kAnchorFlags = O_PATH;

// The kernel writes its records in the layout the layer promises (fs.h): nothing to convert.
Outcome<DirectoryListing> DirectoryListing::open(Fd dir) {
  return DirectoryListing(std::move(dir), nullptr);
}

void DirectoryListing::close_stream() {}

Outcome<size_t> DirectoryListing::read(char* buffer, size_t room) {
  for (;;) {
    ssize_t n = ::getdents64(fd_.get(), buffer, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Outcome<size_t>::failure(errno);
  }
}

// getrandom, or /dev/urandom where that call is missing or filtered.
bool random_bytes(void* out, size_t size) {
  ssize_t got;
  do {
    got = ::getrandom(out, size, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(size)) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = ::read(fd, out, size);
  ::close(fd);
  return got == static_cast<ssize_t>(size);
}

void unix_backend::name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

void enter_background() {
  // getpriority may return -1 as a value: errno tells it from a failure. The nice value is per
  // thread on Linux.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, 0, std::min(nice + kBackgroundNice, 19));
}

// A buffer of 2 MiB or more comes in whole 2 MiB pages where the kernel offers them. Copying a
// large file into a buffer of 4 KiB pages that a thread has kept for a while measured about 30%
// slower than into a fresh mapping (the kernel's page-access tracking of long-lived memory);
// into a kept huge page it is as fast as into a fresh one. A smaller buffer, for small files,
// has ordinary pages: only those that a read reaches are ever zeroed.
Pages allocate_pages(size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size < kHugePage) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t rounded = (size + page - 1) / page * page;
    void* raw =
        ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return {};
    return {static_cast<char*>(raw), rounded};
  }
  size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {};
  auto begin = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > begin) ::munmap(raw, aligned - begin);
  ::munmap(reinterpret_cast<void*>(aligned + rounded), begin + kHugePage - aligned);
  ::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
  return {reinterpret_cast<char*>(aligned), rounded};
}

void release_pages(Pages pages) {
  if (pages.data != nullptr) ::munmap(pages.data, pages.size);
}

}  // namespace treesum
