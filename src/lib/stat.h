// The status of an explicit list of paths: modification time and size, by path key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/concurrent_map.h"
#include "common/result.h"

namespace treesum {

struct FileStat {
  // Whole milliseconds since the Unix epoch, rounded toward negative infinity (negative before
  // the epoch).
  __int128 mtime = 0;
  // Size in bytes as the file system reports it.
  int64_t size = 0;
};

// Queries every full path (following symbolic links) on the worker pool; a path whose status
// cannot be read is left out. Keys are `path_key(full_path, cwd)`.
Result<PlainMap<FileStat>> stat_paths(std::vector<std::string> full_paths,
                                      const std::string& cwd);

}  // namespace treesum
