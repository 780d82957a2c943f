// The resolved options of one export call, as the boundary hands them to the work below it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace treesum {

struct HashGlobOptions {
  // The caller's `cwd` byte for byte; else the process's working directory at the time of the
  // call; else empty. Never checked, cleaned or made absolute.
  std::string cwd;
  // Whether ".gitignore" files count (and repositories above `cwd` are looked for).
  bool gitignore = true;
  // Walker threads (0 means 2) and, for the hashing exports, the pool size asked for.
  std::optional<size_t> concurrency;
  // True: a symbolic link is listed when its target is a regular file, and digested as that
  // file's content. False: every link is listed (to a directory, dangling or not), as git
  // records one, and digested as the blob of its target text.
  bool follow_links = true;
  // For the hashing exports: the digest cache file to read and rewrite (cache/digest_cache.h);
  // absent, nothing is kept between calls.
  std::optional<std::string> cache;
};

}  // namespace treesum
