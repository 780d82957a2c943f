#include "glob/walk.h"

namespace treesum {

Result<std::unique_ptr<FileSet>> find_matching_files(std::vector<std::string>,
                                                     const HashGlobOptions&) {
  return generic_failure("not implemented yet");
}

}  // namespace treesum
