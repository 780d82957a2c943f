#include "hasher/parallel.h"

#include <algorithm>

#include "common/utf8.h"

namespace treesum {
namespace {

// Walks the components of a path text in order (see path_key).
class Components {
 public:
  explicit Components(std::string_view text)
      : text_(text), rooted_(!text.empty() && text[0] == '/') {}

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
      while (position_ < text_.size() && text_[position_] == '/') ++position_;
      if (position_ == text_.size()) return false;
      size_t start = position_;
      while (position_ < text_.size() && text_[position_] != '/') ++position_;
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

std::string to_key_text(std::string_view bytes) {
  std::string text = to_text_lossy(std::string(bytes));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

template <class Value, class Digest>
Result<PlainMap<std::optional<Value>>> hash_units(auto units, const std::string& cwd,
                                                  Digest digest) {
  return run_parallel_phase<std::optional<Value>>(
      std::move(units), cwd,
      [&](const std::string& path) -> Result<std::optional<std::optional<Value>>> {
        FileResult<Value> outcome = digest(path, ReadLimits{});
        if (!outcome.ok()) return std::move(outcome).error();
        return std::optional<std::optional<Value>>(std::move(outcome).value());
      });
}

std::vector<FileSet::Table> take_shards(std::unique_ptr<FileSet> files) {
  std::vector<FileSet::Table> shards;
  if (files == nullptr) return shards;
  shards.reserve(files->shards());
  for (size_t i = 0; i < files->shards(); ++i) shards.push_back(files->take_shard(i));
  return shards;
}

}  // namespace

void request_pool_size(size_t n) {
  worker_pool_of_size(n);
}

std::string full_path(std::string_view cwd, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string joined(cwd);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

CwdPrefix::CwdPrefix(std::string_view cwd) : cwd_(cwd) {
  Components walk(cwd_);
  std::string_view component;
  size_t offset = 0;
  while (walk.next(&component, &offset)) components_.push_back(component);
}

std::string_view CwdPrefix::relative(std::string_view full) const {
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
  return slice.empty() ? std::string() : to_key_text(slice);
}

std::string path_key(std::string_view full, std::string_view cwd) {
  return CwdPrefix(cwd).key(full);
}

Result<PlainMap<std::optional<uint64_t>>> hash_file_set_xxh3(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd) {
  return hash_units<uint64_t>(take_shards(std::move(files)), cwd, file_xxh3_digest);
}

Result<PlainMap<std::optional<GitDigest>>> hash_file_set_git(std::unique_ptr<FileSet> files,
                                                             const std::string& cwd) {
  return hash_units<GitDigest>(take_shards(std::move(files)), cwd, file_git_digest);
}

Result<PlainMap<std::optional<GitDigest>>> hash_paths_git(std::vector<std::string> full_paths,
                                                          const std::string& cwd) {
  return hash_units<GitDigest>(std::move(full_paths), cwd, file_git_digest);
}

}  // namespace treesum
