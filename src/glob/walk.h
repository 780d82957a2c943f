// Discovery: the files under `cwd` that a pattern list selects, honouring ignore files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/file_set.h"
#include "common/fs.h"
#include "common/options.h"
#include "common/result.h"
#include "common/stop.h"

namespace treesum {

// Compiles `globs` into a pattern set, walks `options.cwd` on `options.concurrency` walker
// threads (absent or 0: 2) and returns the walker paths of every selected regular file; never
// null. Errors: NoPatternSet when the pattern set's combined matcher cannot be built; a malformed
// pattern (InvalidArgument, "error parsing glob '<pattern>': <reason>"); running out of file
// descriptors or kernel memory while listing a directory or reading an ignore file, and staying
// so with that listing the only one open (Failure naming the cause and the directory); memory
// running out on any walker thread (OutOfMemory "out of memory"); `stop` requested
// (Cancelled): walker threads take no new directory once they see the request, and the partial
// set is dropped. Called on any thread; starts and joins its walker threads inside the call,
// and nothing they throw escapes them.
Result<std::unique_ptr<FileSet>> find_matching_files(std::vector<std::string> globs,
                                                     const HashGlobOptions& options,
                                                     const StopRequest* stop = nullptr);

// Where a walk puts the walker paths of the files it selects, batch by batch as it finds them.
// `take` is called from every walker thread at once, each passing its own index below
// walker_threads(options); it must leave `paths` empty (clear() keeps the batch's buffers for
// the thread's next paths) and must not throw.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual void take(PathBatch& paths, size_t thread) = 0;
  // How many paths a walker thread gathers before it calls `take`.
  virtual size_t batch_size() const = 0;
  // True: the walk hands over the paths of one directory listing at a time, through `take_listed`
  // while it still holds the listing open, so that the sink can open each file by its name
  // alone instead of resolving the whole path again. Batches are then no longer than one
  // listing (or one chunk of a large one).
  virtual bool by_listing() const { return false; }
  // As `take`, for a sink that is `by_listing()`: every one of `paths` names an entry of the
  // directory open as `dir`, and its name begins at byte `name_offset`. `dir` is the walk's and
  // is valid only during the call; the call must not close it.
  virtual void take_listed(PathBatch& paths, size_t thread, NativeHandle dir, size_t name_offset) {
    (void)dir;
    (void)name_offset;
    take(paths, thread);
  }
  // Called by a walker thread once it has handed over its last batch, so that the sink can
  // finish that thread's share on that thread, before the walk returns; may be left out when the
  // walk fails. Must not throw.
  virtual void thread_done(size_t thread) { (void)thread; }
};

// The number of walker threads a walk with `options` runs: `concurrency`, or 2 when that is
// absent or 0.
size_t walker_threads(const HashGlobOptions& options);

// find_matching_files, with every selected file handed to `sink` instead of collected into a
// file set; each walker path reaches it once. Errors (NoPatternSet included), and `stop`: as
// find_matching_files.
Status walk_matching_files(std::vector<std::string> globs, const HashGlobOptions& options,
                           FileSink& sink, const StopRequest* stop = nullptr);

}  // namespace treesum
