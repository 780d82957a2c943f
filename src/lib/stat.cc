#include "lib/stat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/exhaustion.h"
#include "hasher/parallel.h"

namespace treesum {

__int128 mtime_millis(int64_t seconds, int64_t nanoseconds) {
  // With the fraction in 0..999,999,999 the sum is the floor for times before the epoch too:
  // -0.5 s is -1 s plus 500,000,000 ns, which gives -500 ms.
  int64_t fraction = std::clamp<int64_t>(nanoseconds, 0, 999'999'999);
  return static_cast<__int128>(seconds) * 1000 + fraction / 1'000'000;
}

Result<std::optional<FileStat>> stat_path(const std::string& full_path) {
  if (full_path.find('\0') != std::string::npos) return std::optional<FileStat>();
  struct stat status;
  Backoff backoff;
  while (::stat(full_path.c_str(), &status) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    // Out of kernel memory says nothing about the path; leaving it out would say it is missing.
    if (!is_exhaustion(err)) return std::optional<FileStat>();
    if (!backoff.wait()) return exhaustion_error(err, "querying", full_path);
  }
  FileStat stat;
  stat.mtime = mtime_millis(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  stat.size = status.st_size;
  return std::optional<FileStat>(stat);
}

Result<PlainMap<FileStat>> stat_paths(std::vector<std::string> full_paths, const std::string& cwd) {
  return run_parallel_phase<FileStat>(std::move(full_paths), cwd, stat_path);
}

Result<Unit> stream_stat_paths(
    std::vector<std::string> full_paths, const std::string& cwd,
    const std::function<void(std::vector<std::pair<std::string, FileStat>>&)>& deliver,
    const StopRequest& stop) {
  return stream_parallel_phase<FileStat>(std::move(full_paths), cwd, stat_path, deliver, stop);
}

}  // namespace treesum
