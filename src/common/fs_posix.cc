// The POSIX backend of the platform layer, for macOS and the BSDs (and selectable on Linux, where
// it is tested): listings through fdopendir and readdir, plain directory handles as anchors,
// getentropy, and the thread priority each system gives a thread of its own (a QoS class on
// macOS, the nice value on Linux). The rest is fs_unix.cc's.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#elif defined(__FreeBSD__) || defined(__OpenBSD__)
#include <pthread_np.h>
#endif

#include <algorithm>
#include <cstring>

#include "common/fs.h"
#include "common/fs_unix.h"
#include "common/thread.h"

namespace treesum {
namespace {

// The room a record of the longest name the system lists takes.
constexpr size_t kLongestRecord = (kRecordName + sizeof(dirent::d_name) + 1 + 7) / 8 * 8;
static_assert(kLongestRecord <= kMinListingRoom);

}  // namespace

const int unix_backend::kAnchorFlags = O_RDONLY;

// fdopendir takes the descriptor over; the listing keeps it too, as its handle, until the stream
// closes it.
Outcome<DirectoryListing> DirectoryListing::open(Fd dir) {
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return Outcome<DirectoryListing>::failure(errno);
  return DirectoryListing(std::move(dir), stream);
}

void DirectoryListing::close_stream() {
  fd_.release();
  ::closedir(static_cast<DIR*>(stream_));
  stream_ = nullptr;
}

Outcome<size_t> DirectoryListing::read(char* buffer, size_t room) {
  auto* stream = static_cast<DIR*>(stream_);
  size_t used = 0;
  // An entry taken from the stream must fit: there is no putting it back.
  while (room - used >= kLongestRecord) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno == 0 || used > 0) break;  // the end; or a failure the next read reports
      return Outcome<size_t>::failure(errno);
    }
    size_t length = std::strlen(entry->d_name);
    auto record_length = static_cast<uint16_t>((kRecordName + length + 1 + 7) / 8 * 8);
    char* record = buffer + used;
    std::memset(record, 0, kRecordName);
    std::memcpy(record + kRecordLength, &record_length, sizeof record_length);
    record[kRecordType] = static_cast<char>(entry->d_type);
    std::memcpy(record + kRecordName, entry->d_name, length + 1);
    used += record_length;
  }
  return used;
}

// getentropy gives at most 256 bytes a call.
bool random_bytes(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  for (size_t done = 0; done < size;) {
    size_t part = std::min<size_t>(size - done, 256);
    if (::getentropy(bytes + done, part) != 0) return false;
    done += part;
  }
  return true;
}

void unix_backend::name_this_thread(const char* name) {
#if defined(__APPLE__)
  ::pthread_setname_np(name);
#elif defined(__FreeBSD__) || defined(__OpenBSD__)
  ::pthread_set_name_np(::pthread_self(), name);
#elif defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

void enter_background() {
#if defined(__APPLE__)
  // The utility class: long-running work the user waits for, below the interactive threads.
  ::pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#elif defined(__linux__)
  // getpriority may return -1 as a value: errno tells it from a failure. The nice value is per
  // thread on Linux.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, 0, std::min(nice + kBackgroundNice, 19));
#else
  // The BSDs keep one nice value for the whole process, which would lower the host's threads.
#endif
}

Pages allocate_pages(size_t size) {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t rounded = (size + page - 1) / page * page;
  void* raw = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (raw == MAP_FAILED) return {};
  return {static_cast<char*>(raw), rounded};
}

void release_pages(Pages pages) {
  if (pages.data != nullptr) ::munmap(pages.data, pages.size);
}

}  // namespace treesum
