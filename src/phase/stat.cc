#include "phase/stat.h"

#include <algorithm>
#include <utility>

#include "common/fs.h"

namespace treesum {

__int128 mtime_millis(int64_t seconds, int64_t nanoseconds) {
  // With the fraction in 0..999,999,999 the sum is the floor for times before the epoch too:
  // -0.5 s is -1 s plus 500,000,000 ns, which gives -500 ms.
  int64_t fraction = std::clamp<int64_t>(nanoseconds, 0, 999'999'999);
  return static_cast<__int128>(seconds) * 1000 + fraction / 1'000'000;
}

Result<std::optional<FileStat>> stat_path(const AnchoredPath& path) {
  // A shortage says nothing about the path; leaving it out would say it is missing.
  OpenTurn turn;
  std::string scratch;
  TRY_ASSIGN(auto status, turn.retry([&] { return stat_at(path.dirfd, path.relative()); },
                                     "querying", path.named(scratch)));
  if (!status.ok()) return std::optional<FileStat>();
  FileStat stat;
  stat.mtime = mtime_millis(status.value->mtime_seconds, status.value->mtime_nanoseconds);
  stat.size = status.value->size;
  return std::optional<FileStat>(stat);
}

Result<std::optional<FileStat>> stat_of(const PhaseFile& file) {
  return stat_path(file.where);
}

Result<PlainMap<FileStat>> stat_paths(const std::vector<std::string>& full_paths,
                                      const std::string& cwd) {
  return collect_phase<FileStat>(ListSource{full_paths, cwd}, stat_of);
}

Result<Unit> stream_stat_paths(const std::vector<std::string>& full_paths, const std::string& cwd,
                               const DeliverBatch<FileStat>& deliver, const StopRequest& stop) {
  ResultStream<FileStat> consumer(deliver);
  PhaseControl control;
  control.stop = &stop;
  control.priority = Priority::Background;
  return run_phase<FileStat>(ListSource{full_paths, cwd}, stat_of, consumer, control);
}

}  // namespace treesum
