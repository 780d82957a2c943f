#include "cli/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs.h"

namespace treesum::cli {

std::optional<std::string> read_whole(const std::string& path, std::string* reason) {
  Fd opened;
  int fd = STDIN_FILENO;
  if (path != "-") {
    auto file = open_at(AT_FDCWD, path, O_RDONLY);
    if (!file.ok()) {
      *reason = std::strerror(file.error);
      return std::nullopt;
    }
    opened = std::move(*file.value);
    fd = opened.get();
  }
  std::string text;
  char block[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(block, static_cast<size_t>(n));
  }
}

std::string read_failure_reason(const std::string& full_path) {
  auto status = stat_at(AT_FDCWD, full_path);
  if (!status.ok()) return std::strerror(status.error);
  if (S_ISDIR(status.value->st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(status.value->st_mode)) return "not a regular file";
  auto opened = open_regular(AT_FDCWD, full_path);
  return opened.ok() ? "read failed" : std::strerror(opened.error);
}

bool is_missing(const std::string& full_path) {
  auto status = stat_at(AT_FDCWD, full_path);
  return !status.ok() && (status.error == ENOENT || status.error == ENOTDIR);
}

}  // namespace treesum::cli
