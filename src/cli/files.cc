/*
 * Reads a whole input into memory, and explains or classifies a failed read by querying the path
 * again, so the answer reflects its state by then.
 */
#include "cli/files.h"

#include <cerrno>
#include <cstring>

#include "common/fs.h"

namespace treesum::cli {

std::optional<std::string> read_whole(const std::string& path, std::string* reason) {
  Fd opened;
  NativeHandle fd = standard_input();
  if (path != "-") {
    auto file = open_readable(kWorkingDirectory, path);
    if (!file.ok()) {
      *reason = std::strerror(file.error);
      return std::nullopt;
    }
    // Held outside this block so the handle stays valid through the read loop.
    opened = std::move(*file.value);
    fd = opened.get();
  }
  std::string text;
  char block[1 << 16];
  for (;;) {
    auto n = read_some(fd, block, sizeof block);
    if (!n.ok()) {
      *reason = std::strerror(n.error);
      return std::nullopt;
    }
    // End of input; an empty file yields an empty string, not nullopt.
    if (*n.value == 0) return text;
    text.append(block, *n.value);
  }
}

std::string read_failure_reason(const std::string& full_path) {
  auto status = stat_at(kWorkingDirectory, full_path);
  if (!status.ok()) return std::strerror(status.error);
  if (status.value->type == EntryType::Directory) return std::strerror(EISDIR);
  if (status.value->type != EntryType::Regular) return "not a regular file";
  auto opened = open_regular(kWorkingDirectory, full_path);
  // A successful open leaves no error code to explain the earlier failure.
  return opened.ok() ? "read failed" : std::strerror(opened.error);
}

bool is_missing(const AnchoredPath& path) {
  auto status = stat_at(path.dirfd, path.relative());
  // ENOTDIR covers "a/b" once "a" is a regular file; other errors, such as EACCES, don't count as
  // missing.
  return !status.ok() && (status.error == ENOENT || status.error == ENOTDIR);
}

}  // namespace treesum::cli
