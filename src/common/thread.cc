// The launcher of Linux, macOS and the BSDs (POSIX threads). The weight is fs_linux.cc's or
// fs_posix.cc's.
#include "common/thread.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "common/fs_unix.h"

namespace treesum {
namespace {

// Whether the calling thread has the background weight, entered or inherited: a background
// thread that starts another passes its weight on (a nice value is inherited), and the new
// thread must not lower it once more.
thread_local bool t_background = false;

struct Launch {
  const char* name;
  Priority priority;
  bool inherits_background;
  void* (*entry)(void*);
  void* argument;
};

void* launched(void* raw) {
  Launch launch = *static_cast<Launch*>(raw);
  delete static_cast<Launch*>(raw);
  unix_backend::name_this_thread(launch.name);
  t_background = launch.inherits_background;
  if (launch.priority == Priority::Background && !t_background) {
    enter_background();
    t_background = true;
  }
  t_library_thread = true;
  void* result = launch.entry(launch.argument);
  release_thread_buffer();
  return result;
}

}  // namespace

bool start_thread(ThreadHandle* thread, const char* name, Priority priority, void* (*entry)(void*),
                  void* argument) {
  auto* launch = new (std::nothrow) Launch{name, priority, t_background, entry, argument};
  if (launch == nullptr) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete launch;
    return false;
  }
  // A size the system refuses leaves its default, which is only more.
  ::pthread_attr_setstacksize(&attributes, kThreadStackSize);
  // The new thread inherits the mask in force when it is created: blocking everything around
  // the creation leaves it no moment at which a signal could reach it.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int failed = ::pthread_create(thread, &attributes, launched, launch);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (failed != 0) delete launch;
  return failed == 0;
}

void join_thread(ThreadHandle thread) {
  ::pthread_join(thread, nullptr);
}

size_t online_processors() {
  static const size_t count = [] {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : size_t{0};
  }();
  return count;
}

}  // namespace treesum
