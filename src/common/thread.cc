#include "common/thread.h"

#include <errno.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace treesum {
namespace {

// Whether the calling thread has the background weight, entered or inherited: a background
// thread that starts another passes its weight on, and the new thread must not raise it again.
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
  ::pthread_setname_np(::pthread_self(), launch.name);
  t_background = launch.inherits_background;
  if (launch.priority == Priority::Background && !t_background) enter_background();
  return launch.entry(launch.argument);
}

}  // namespace

bool start_thread(pthread_t* thread, const char* name, Priority priority, void* (*entry)(void*),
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

void enter_background() {
  if (t_background) return;
  // getpriority may return -1 as a value: errno tells it from a failure.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, 0, std::min(nice + kBackgroundNice, 19));
  t_background = true;
}

void limit_allocator_arenas() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

size_t online_processors() {
  static const size_t count = [] {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : size_t{0};
  }();
  return count;
}

}  // namespace treesum
