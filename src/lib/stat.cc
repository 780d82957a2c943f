#include "lib/stat.h"

namespace treesum {

Result<PlainMap<FileStat>> stat_paths(std::vector<std::string>, const std::string&) {
  return generic_failure("not implemented yet");
}

}  // namespace treesum
