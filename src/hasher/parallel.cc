#include "hasher/parallel.h"

namespace treesum {

void request_pool_size(size_t) {}

std::string full_path(std::string_view cwd, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string joined(cwd);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string path_key(std::string_view full, std::string_view) { return std::string(full); }

Result<PlainMap<std::optional<uint64_t>>> hash_file_set_xxh3(std::unique_ptr<FileSet>,
                                                             const std::string&) {
  return generic_failure("not implemented yet");
}

Result<PlainMap<std::optional<GitDigest>>> hash_file_set_git(std::unique_ptr<FileSet>,
                                                             const std::string&) {
  return generic_failure("not implemented yet");
}

Result<PlainMap<std::optional<GitDigest>>> hash_paths_git(std::vector<std::string>,
                                                          const std::string&) {
  return generic_failure("not implemented yet");
}

}  // namespace treesum
