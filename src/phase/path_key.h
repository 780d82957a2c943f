// The one home of path forms. Inside the core a path is relative to the walk's root (the `cwd`
// of a call): the walk lists, matches and hands on such paths, the ignore rules take them, the
// results are keyed by them. Full paths exist only where something needs the whole text: the
// names of `hash`, `stat` and `check`, which full_path builds from a caller's names and
// CwdPrefix::relative strips back to the path below the root (which also anchors them there);
// and CwdPrefix::join, for the system calls that open by the whole path, for the names errors
// give, and for glob's result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace treesum {

// The full path for a caller's file name: a non-empty name beginning with "/" unchanged, any
// other name appended to `cwd` with one "/" between (none when `cwd` is empty or ends in "/").
std::string full_path(std::string_view cwd, std::string_view name);
// full_path of every name, in place.
std::vector<std::string> full_paths(std::string_view cwd, std::vector<std::string> names);

// The result key of `full_path` relative to `cwd`, compared by components; as text with U+FFFD
// for ill-formed UTF-8 and "/" for every backslash. A path outside `cwd` keeps its whole text.
//
// Components: a run of "/" separates them, a leading "/" is a root component, and "." is
// ignored except as the first component of a relative path. When the components of `cwd` are
// the first components of `full_path`, the key is the slice of `full_path` from the first to
// the last component after them that is not "." (empty when there is none): the separators and
// "." components at its ends go, those inside stay as written.
std::string path_key(std::string_view full_path, std::string_view cwd);

// A result key from a path relative to the root: as text, with U+FFFD for ill-formed UTF-8 and
// "/" for every backslash.
std::string key_text(std::string_view relative);
// key_text(relative) appended to `out`.
void append_key_text(std::string& out, std::string_view relative);

// Whether a root of `cwd` names standard input: "-", also followed by "/"s. Its walk has one
// candidate, a file named "<stdin>" in the process's working directory.
bool is_stdin_root(std::string_view cwd);

// The root `cwd` taken apart once, for many paths. Immutable; shareable between threads.
class CwdPrefix {
 public:
  explicit CwdPrefix(std::string_view cwd);
  // path_key(full_path, cwd).
  std::string key(std::string_view full_path) const;
  // The bytes of `full_path` that key() turns into text: a view into `full_path`.
  std::string_view relative(std::string_view full_path) const;
  // The walker path of a path relative to the root: `cwd`, then "/" unless `cwd` ends in one,
  // then `relative`; `cwd` itself for the root (""), and `relative` alone below a root of "-"
  // (whose only entry, "<stdin>", names a file of the process's working directory). Appends to
  // `out`.
  void join(std::string_view relative, std::string& out) const;

 private:
  std::string cwd_;
  bool stdin_root_;
  std::vector<std::string_view> components_;  // into cwd_
};

}  // namespace treesum
