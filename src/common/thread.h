// The library's own threads: how each is started, and how many processors there are.
//
// Every thread the library starts (the pool's, a promise call's work thread, a walk's walker
// threads) comes from `start_thread`, so that all of them are alike: named, with every signal
// blocked from the first instruction on (the host's signals go to the threads that expect them),
// at the weight of their work, on a stack of kThreadStackSize bytes.
//
// Part of the platform layer: thread.cc starts threads on Linux, macOS and the BSDs,
// fs_windows.cc on Windows; the weight and the processor count are each backend's.
#pragma once

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <cstddef>

#include "common/fs.h"
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32)
#include <shared_mutex>
#endif

namespace treesum {

// Whose work a thread does. A foreground call blocks a JavaScript thread until it is done; a
// background call is waited for by a thread of the library's own, and its threads run at a
// lower CPU weight (enter_background), so that while they keep every
// processor busy, the JavaScript thread, the host's garbage-collector threads and a synchronous
// call's threads still get a processor as soon as they want one. Where the processors are
// otherwise idle, the weight changes nothing.
enum class Priority { Foreground, Background };

inline constexpr int kBackgroundNice = 10;

// The stack of every thread the library starts. Nothing of the library's keeps large buffers or
// recursion on a stack (read buffers, rule tables and listings live on the heap), so 1 MiB is
// ample; the default of 8 MiB or more (the stack limit) made a call's threads reserve more
// address space than everything else it did. Sanitizers need several times the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kThreadStackSize = size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kThreadStackSize = size_t{8} << 20;
#else
inline constexpr size_t kThreadStackSize = size_t{1} << 20;
#endif
#else
inline constexpr size_t kThreadStackSize = size_t{1} << 20;
#endif

// Starts a joinable thread that runs `entry(argument)`, named `name` (at most 15 bytes show),
// with every signal blocked, on a stack of kThreadStackSize bytes; for Priority::Background it
// enters the background weight (enter_background) before `entry` runs, for Foreground it keeps
// the weight of the thread that starts it. Returns false, starting nothing, when the system
// refuses a thread (or the memory to describe it). A thread started by a background thread
// inherits its weight and keeps it, whatever `priority` says. Any thread may call it; the
// caller's own signal mask is as it was when this returns.
#if defined(_WIN32)
using ThreadHandle = void*;  // a HANDLE
#else
using ThreadHandle = pthread_t;
#endif
bool start_thread(ThreadHandle* thread, const char* name, Priority priority, void* (*entry)(void*),
                  void* argument);

// Waits for a thread that start_thread started to end, and releases it. Once per thread.
void join_thread(ThreadHandle thread);

// Lowers the calling thread's scheduling priority to the background weight, as a background
// thread's start does: on Linux its nice value raised by kBackgroundNice (to at most 19; the
// nice value is per thread there), on macOS the utility QoS class, on Windows one step below
// normal; nothing on the BSDs, where a nice value applies to the whole process. Threads it
// starts afterwards inherit it. An unprivileged process cannot raise it again, so only a thread
// that does nothing but background work calls this. Best effort: a refusal leaves the priority
// as it was.
void enter_background();

// The number of online processors, or 0 when it cannot be obtained. Read once per process.
size_t online_processors();

// The read buffer that the calling thread keeps from one file to the next, so that small files
// cost no page faults after its first: a spare one (take_spare_buffer) or one from
// allocate_pages, grown by its user, empty at first.
// A thread that start_thread started gives it back when it ends (release_thread_buffer); any
// other thread (a host's, when a pool could start none) gives it back after each use. It is a
// plain thread-local value on purpose: a thread-local object with a destructor registers that
// destructor on the thread's first use, and where memory has run out glibc cannot register it
// and ends the process instead of letting the call fail.
inline thread_local Pages t_thread_buffer;
inline thread_local bool t_library_thread = false;

// Whether the calling thread was started by start_thread.
inline bool is_library_thread() {
  return t_library_thread;
}

// Read buffers that threads gave back, kept for the threads that want one next. A walk starts
// its walker threads anew for every call, and a fresh buffer costs each of them a mapping, the
// faults and zeroing of its pages and, on the way in and out, the process's address-space lock,
// which every thread of the process (a host's garbage collector's too) waits for: in a call of
// 15 threads those waits cost more than the mappings. At most as many buffers as there are
// processors are kept (and at most 64 MiB); thread-safe.
//
// take_spare_buffer: the smallest kept buffer of at least `size` bytes, no longer kept; empty
// when none. keep_spare_buffer: keeps `pages`; when the keep is full, in place of a smaller kept
// buffer, which is released, or else releases `pages`.
Pages take_spare_buffer(size_t size);
void keep_spare_buffer(Pages pages);

// Gives the calling thread's buffer back (nothing when it has none).
inline void release_thread_buffer() {
  if (t_thread_buffer.data != nullptr) keep_spare_buffer(t_thread_buffer);
  t_thread_buffer = Pages{};
}

// For a process of the library's own (the command), not for a host: keeps the allocator to
// two arenas. glibc gives each new thread an arena of its own, up to eight per processor, and
// each reserves 64 MiB of address space however little it holds, so a call's threads reserved
// some 2 GB for 40 MB resident, more than a limit of the address space (ulimit -v) allows; two
// keep the reservation near the resident size, and the threads' small allocations mostly come
// from their per-thread caches anyway. Call before the first thread starts. Other allocators:
// nothing.
inline void limit_allocator_arenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

// A reader-writer lock, for std::unique_lock and std::shared_lock: std::shared_mutex, except on
// Windows, where that is a POSIX-threads emulation whose lock was seen to let two writers in at
// once; there it is the system's slim reader-writer lock.
#if defined(_WIN32)
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  bool try_lock_shared();

 private:
  void* lock_ = nullptr;  // an SRWLOCK, which is one pointer, zero when unlocked
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace treesum
