// The status of an explicit list of paths: modification time and size, by path key. Uses no
// Node-API: the boundary encodes the records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/concurrent_map.h"
#include "common/fs.h"
#include "common/result.h"
#include "common/stop.h"
#include "phase/phase.h"

namespace treesum {

struct FileStat {
  // Whole milliseconds since the Unix epoch, rounded toward negative infinity (negative before
  // the epoch).
  __int128 mtime = 0;
  // Size in bytes as the file system reports it.
  int64_t size = 0;
};

// `mtime` of a modification time of `seconds` and `nanoseconds` since the epoch; nanoseconds
// outside 0..999,999,999 are clamped into that range first.
__int128 mtime_millis(int64_t seconds, int64_t nanoseconds);

// The status of one full path, following symbolic links, in pieces when it is longer than
// PATH_MAX; nullopt when it cannot be queried (missing, no permission, a NUL byte in the path).
// Error: descriptors (for the pieces) or kernel memory short while this query was the only
// one (Failure naming the path).
Result<std::optional<FileStat>> stat_path(const AnchoredPath& path);
// stat_path as a phase's work step.
Result<std::optional<FileStat>> stat_of(const PhaseFile& file);

// Queries every full path (following symbolic links) on the worker pool; a path whose status
// cannot be read is left out. Keys are `path_key(full_path, cwd)`. Error: as stat_path.
Result<PlainMap<FileStat>> stat_paths(const std::vector<std::string>& full_paths,
                                      const std::string& cwd);

// The same on the background pool, handing the entries to `deliver` as they come (see
// ResultStream); Cancelled when `stop` was requested.
Result<Unit> stream_stat_paths(const std::vector<std::string>& full_paths, const std::string& cwd,
                               const DeliverBatch<FileStat>& deliver, const StopRequest& stop);

}  // namespace treesum
