// Hints on stderr for patterns that select no file although the user surely meant them to:
// a pattern that matches only directories, and one that can never match at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"

namespace treesum::cli {

// Whether `pred(path)` holds for a path that the command printed (relative to the walk's cwd).
using AnyPrinted = std::function<bool(const std::function<bool(std::string_view)>&)>;

// For each plain pattern of `patterns` that selects none of the printed files, at most one line
// on stderr: why it can never match (a leading "./", a ".." or empty component, an absolute path),
// or, when it matches directories, patterns that select the files below them, or, when it lies
// below an ignored directory, that directory to select beside it. Every suggestion
// named has been walked with `options` (and the negated patterns of `patterns`) and selects at
// least one file; a pattern whose suggestions select nothing gets no directory hint. Runs
// walks of its own, so costs a walk per such pattern; called on the main thread after the
// output is written.
void hint_patterns(const std::vector<std::string>& patterns, const HashGlobOptions& options,
                   const AnyPrinted& any_printed);

}  // namespace treesum::cli
