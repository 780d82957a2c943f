// Discovery: the files under `cwd` that a pattern list selects, honouring ignore files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/concurrent_map.h"
#include "common/options.h"
#include "common/result.h"

namespace treesum {

// Compiles `globs` into a pattern set, walks `options.cwd` on `options.concurrency` walker
// threads (absent or 0: 2) and returns the walker paths of every selected regular file.
// Returns nullptr when the pattern set's combined matcher cannot be built. Errors: a malformed
// pattern (InvalidArg, "error parsing glob '<pattern>': <reason>"); running out of file
// descriptors or kernel memory while listing a directory or reading an ignore file, and staying
// so with that listing the only one open (GenericFailure naming the cause and the directory);
// memory running out on any walker thread (GenericFailure "out of memory"). Called on the
// calling JavaScript thread; starts and joins its walker threads inside the call, and nothing
// they throw escapes them.
Result<std::unique_ptr<FileSet>> find_matching_files(std::vector<std::string> globs,
                                                     const HashGlobOptions& options);

}  // namespace treesum
