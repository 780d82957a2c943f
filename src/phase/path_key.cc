#include "phase/path_key.h"

#include <algorithm>

#include "common/fs.h"
#include "common/utf8.h"

namespace treesum {
namespace {

// Walks the components of a path text in order (see path_key).
class Components {
 public:
  explicit Components(std::string_view text)
      : text_(text), rooted_(!text.empty() && is_path_separator(text[0])) {}

  // The next component and its offset in the text; false after the last.
  bool next(std::string_view* component, size_t* offset) {
    bool first = position_ == 0;
    if (first && rooted_) {
      position_ = 1;
      *component = text_.substr(0, 1);
      *offset = 0;
      return true;
    }
    for (;;) {
      while (position_ < text_.size() && is_path_separator(text_[position_])) ++position_;
      if (position_ == text_.size()) return false;
      size_t start = position_;
      while (position_ < text_.size() && !is_path_separator(text_[position_])) ++position_;
      std::string_view found = text_.substr(start, position_ - start);
      // "./x" and "x" are different relative paths to compare against, but "a/./b" is "a/b".
      if (found == "." && !(first && !rooted_)) {
        first = false;
        continue;
      }
      *component = found;
      *offset = start;
      return true;
    }
  }

 private:
  std::string_view text_;
  bool rooted_;
  size_t position_ = 0;
};

}  // namespace

std::string key_text(std::string_view bytes) {
  std::string text = is_ascii(bytes) ? std::string(bytes) : to_text_lossy(std::string(bytes));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void append_key_text(std::string& out, std::string_view bytes) {
  if (!is_ascii(bytes)) {
    out.append(key_text(bytes));
    return;
  }
  size_t start = out.size();
  out.append(bytes);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\\', '/');
}

bool is_stdin_root(std::string_view cwd) {
  return !cwd.empty() && cwd[0] == '-' && cwd.find_first_not_of('/', 1) == std::string_view::npos;
}

void CwdPrefix::join(std::string_view relative, std::string& out) const {
  if (stdin_root_) {
    out.append(relative);
    return;
  }
  out.append(cwd_);
  if (relative.empty()) return;
  if (!cwd_.empty() && cwd_.back() != '/') out.push_back('/');
  out.append(relative);
}

std::string full_path(std::string_view cwd, std::string_view name) {
  if (is_absolute_path(name)) return std::string(name);
  std::string joined(cwd);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::vector<std::string> full_paths(std::string_view cwd, std::vector<std::string> names) {
  for (std::string& name : names) name = full_path(cwd, name);
  return names;
}

CwdPrefix::CwdPrefix(std::string_view cwd) : cwd_(cwd), stdin_root_(is_stdin_root(cwd)) {
  Components walk(cwd_);
  std::string_view component;
  size_t offset = 0;
  while (walk.next(&component, &offset)) components_.push_back(component);
}

namespace {

// Whether the component walk keeps all of `rest`, a path's text after its leading components:
// it neither begins nor ends with a separator or a "." component.
bool kept_whole(std::string_view rest) {
  if (rest.empty() || is_path_separator(rest.front()) || is_path_separator(rest.back())) {
    return false;
  }
  if (rest == ".") return false;
  if (rest.size() >= 2 && rest[0] == '.' && is_path_separator(rest[1])) return false;
  return !(rest.size() >= 2 && rest.back() == '.' && is_path_separator(rest[rest.size() - 2]));
}

}  // namespace

std::string_view CwdPrefix::relative(std::string_view full) const {
  // The common case, a name that full_path joined to the cwd text: the cwd's components are
  // then the path's first ones, and what follows them is the slice whenever it is kept whole.
  if (!components_.empty() && full.starts_with(cwd_)) {
    std::string_view rest = full.substr(cwd_.size());
    bool boundary = is_path_separator(cwd_.back());
    if (!boundary && !rest.empty() && is_path_separator(rest.front())) {
      rest.remove_prefix(1);
      boundary = true;
    }
    if (boundary && kept_whole(rest)) return rest;
  }
  Components walk(full);
  std::string_view component;
  size_t offset = 0;
  for (std::string_view expected : components_) {
    // A path outside `cwd` keeps its whole text: a key beginning with "/" cannot collide with
    // one inside `cwd`, and no file the caller named is lost.
    if (!walk.next(&component, &offset) || component != expected) return full;
  }
  size_t begin = std::string_view::npos, end = 0;
  while (walk.next(&component, &offset)) {
    if (component == ".") continue;
    if (begin == std::string_view::npos) begin = offset;
    end = offset + component.size();
  }
  if (begin == std::string_view::npos) return std::string_view();
  return full.substr(begin, end - begin);
}

std::string CwdPrefix::key(std::string_view full) const {
  std::string_view slice = relative(full);
  return slice.empty() ? std::string() : key_text(slice);
}

std::string path_key(std::string_view full, std::string_view cwd) {
  return CwdPrefix(cwd).key(full);
}

}  // namespace treesum
