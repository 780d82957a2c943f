// Running out of file descriptors or memory while reading or querying a file.
//
// Such a failure says nothing about the file: reporting it as unreadable (a null digest) or as
// missing (no status) would be a false answer. The operation is retried with a short back-off;
// if the shortage lasts, the whole call fails with an error that names the cause and the path.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace treesum {

// Whether `err` (an errno value) means a shortage of the process or the system rather than a
// property of the file: EMFILE, ENFILE, ENOMEM.
bool is_exhaustion(int err);

// The back-off of one operation: `wait()` sleeps before the next try (1 ms, doubling) and
// returns false once the tries are used up (about one second in all).
class Backoff {
 public:
  bool wait();

 private:
  int tries_ = 0;
};

// GenericFailure naming the shortage and the path, e.g.
// "too many open files in the process (EMFILE) while opening '/repo/a.txt'".
Error exhaustion_error(int err, std::string_view operation, std::string_view path);

}  // namespace treesum
