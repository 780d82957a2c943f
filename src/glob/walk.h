// Discovery: the files under `cwd` that a pattern list selects, honouring ignore files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/result.h"
#include "common/stop.h"
#include "phase/batch.h"
#include "phase/file_set.h"
#include "phase/phase.h"

namespace treesum {

// Compiles `globs` into a pattern set, walks `options.cwd` on `options.concurrency` walker
// threads (absent or 0: 2) and returns every selected regular file (and, when
// `options.follow_links` is false, every selected symbolic link), by its path from the root;
// never null. Errors: NoPatternSet when the pattern set's combined matcher cannot be built; a
// malformed pattern (InvalidArgument, "error parsing glob '<pattern>': <reason>"); running out of
// file descriptors or kernel memory while listing a directory or reading an ignore file, and
// staying so with that listing the only one open (Failure naming the cause and the directory);
// memory running out on any walker thread (OutOfMemory "out of memory"); `stop` requested
// (Cancelled): walker threads take no new directory once they see the request, and the partial
// set is dropped. Called on any thread; starts and joins its walker threads inside the call,
// and nothing they throw escapes them.
Result<std::unique_ptr<FileSet>> find_matching_files(std::vector<std::string> globs,
                                                     const HashGlobOptions& options,
                                                     const StopRequest* stop = nullptr);

// The number of walker threads a walk with `options` runs: `concurrency`, or 2 when that is
// absent or 0.
size_t walker_threads(const HashGlobOptions& options);

// What a walk takes from a call's options; how its files are then worked is the phase's
// (PhaseControl, phase.h).
struct WalkOptions {
  std::string cwd;           // the root, as the caller gave it
  bool gitignore = true;     // whether ".gitignore" files count
  size_t threads = 2;        // walker threads
  bool follow_links = true;  // false: links are listed as they are, never followed
};
WalkOptions walk_options(const HashGlobOptions& options);

// The walk of find_matching_files, with every selected file handed to `sink` (batch.h) instead
// of collected; each reaches it once. Errors (NoPatternSet included), and `stop`: as
// find_matching_files.
Status walk_matching_files(std::vector<std::string> globs, const WalkOptions& options,
                           BatchSink& sink, const StopRequest* stop = nullptr);

// That walk as the source of a parallel phase (phase.h).
WalkSource walk_source(std::vector<std::string> globs, const HashGlobOptions& options);

}  // namespace treesum
