#include "cli/check.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "cache/digest_cache.h"
#include "cli/files.h"
#include "common/fs.h"
#include "hasher/digest.h"
#include "phase/path_key.h"
#include "phase/phase.h"

namespace treesum::cli {
namespace {

// "1 line is", "3 lines are": the summaries read as sha1sum's do.
std::string count_of(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The digest of `file` as listed, taken afresh from `path`; nullopt when it cannot be read.
Result<std::optional<std::string>> digest_now(const AnchoredPath& path, const ListedFile& file,
                                              DigestRule rule, treesum::DigestCache* cache) {
  if (file.kind == DigestKind::Xxh3) {
    FileResult<uint64_t> digest = cached_file_digest<uint64_t>(cache, path, file.path, rule);
    if (!digest.ok()) return std::move(digest).error();
    if (!digest.value()) return std::optional<std::string>();
    std::string hex(16, '0');
    hex16(*digest.value(), hex.data());
    return std::optional<std::string>(std::move(hex));
  }
  FileResult<GitDigest> digest = cached_file_digest<GitDigest>(cache, path, file.path, rule);
  if (!digest.ok()) return std::move(digest).error();
  return std::move(digest).value();
}

// `path` without its empty and "." components: "./a//b/" and "a/b" name one file. ".." stays,
// since after a link it need not lead back.
// Components end at any separator ("\\" too on Windows) and are joined with "/".
std::string without_dots(std::string_view path) {
  std::string out;
  if (!path.empty() && is_path_separator(path[0])) out.push_back('/');
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = begin;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    std::string_view component = path.substr(begin, end - begin);
    begin = end + 1;
    if (component.empty() || component == ".") continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(component);
  }
  return out;
}

// `path` (without_dots) relative to each of `bases` (absolute, without_dots) that it lies
// below; as it is when it lies below none.
std::string below(std::string path, const std::vector<std::string>& bases) {
  if (!is_absolute_path(path)) return path;
  for (const std::string& base : bases) {
    if (base == "/") return path.substr(1);
    if (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/') {
      return path.substr(base.size() + 1);
    }
  }
  return path;
}

}  // namespace

Check::Check(CheckSettings settings, Listing listing)
    : settings_(std::move(settings)), listing_(std::move(listing)) {
  verdicts_.assign(listing_.files.size(), Verdict::Ok);
  const std::vector<ListedFile>& files = listing_.files;
  const bool any_absolute = std::any_of(files.begin(), files.end(), [](const ListedFile& file) {
    return is_absolute_path(file.path);
  });
  all_absolute_ = !files.empty() && std::all_of(files.begin(), files.end(), [](const auto& file) {
    return is_absolute_path(file.path);
  });
  // An absolute path is matched below the canonical directory (what --absolute-path prints) and
  // below --cwd as given when that is absolute (what another tool given such names prints).
  std::vector<std::string> bases;
  if (any_absolute) {
    if (auto canonical = canonical_path(settings_.cwd); canonical.ok()) {
      root_ = std::move(*canonical.value);
      bases.push_back(without_dots(root_));
    }
    if (is_absolute_path(settings_.cwd)) bases.push_back(without_dots(settings_.cwd));
  }
  sorted_keys_.reserve(files.size());
  for (const ListedFile& file : files)
    sorted_keys_.push_back(below(without_dots(file.path), bases));
  std::sort(sorted_keys_.begin(), sorted_keys_.end());
}

Status Check::verify() {
  const std::vector<ListedFile>& files = listing_.files;
  // Joined on the pool: one by one they would be a serial part of every check.
  std::vector<std::string> paths(files.size());
  TRY(for_each_piece_guarded(files.size(), [&](size_t begin, size_t end, FirstError&) {
    for (size_t i = begin; i < end; ++i) paths[i] = full_path(settings_.cwd, files[i].path);
  }));
  // Each file's verdict, from whichever thread digested it; only the bad ones are handed on.
  struct Verdicts {
    std::vector<Verdict>& verdicts;
    void begin(size_t) {}
    void put(size_t, const PhaseFile& file, Verdict&& verdict) { verdicts[file.index] = verdict; }
    void end_lane(size_t) {}
  } verdicts{verdicts_};
  auto work = [&](const PhaseFile& file) -> Result<std::optional<Verdict>> {
    const ListedFile& listed = files[file.index];
    DigestRule rule = listed.tagged || settings_.raw ? kStoredRule : kLibraryRule;
    TRY_ASSIGN(std::optional<std::string> now,
               digest_now(file.where, listed, rule, settings_.cache));
    if (!now)
      return std::optional<Verdict>(is_missing(file.where) ? Verdict::Missing
                                                           : Verdict::Unreadable);
    if (*now != listed.digest) return std::optional<Verdict>(Verdict::Failed);
    return std::optional<Verdict>();
  };
  return run_phase<Verdict>(ListSource{paths, settings_.cwd}, work, verdicts);
}

bool Check::stored_rule() const {
  const std::vector<ListedFile>& files = listing_.files;
  return settings_.raw ||
         (!files.empty() && std::all_of(files.begin(), files.end(),
                                        [](const ListedFile& file) { return file.tagged; }));
}

bool Check::lists(std::string_view path) const {
  return std::binary_search(sorted_keys_.begin(), sorted_keys_.end(), path, std::less<>());
}

std::string Check::in_listed_form(std::string_view path) const {
  if (!all_absolute_ || root_.empty()) return std::string(path);
  std::string full = root_;
  if (!full.ends_with('/')) full.push_back('/');
  full.append(path);
  return full;
}

int Check::report(Output& out, const std::vector<std::string>& new_paths,
                  std::string_view listing_name) const {
  const bool print = !settings_.status_only;
  size_t failed = 0, unreadable = 0, verified = 0;
  std::string record;
  auto emit = [&](std::string_view path, std::string_view verdict) {
    if (!print) return;
    record.clear();
    write_record(record, settings_.framing, {}, path, verdict);
    out.append(record);
  };
  for (size_t i = 0; i < listing_.files.size(); ++i) {
    const std::string& path = listing_.files[i].path;
    switch (verdicts_[i]) {
      case Verdict::Ok:
        ++verified;
        if (!settings_.quiet) emit(path, ": OK");
        break;
      case Verdict::Failed:
        ++verified;
        ++failed;
        emit(path, ": FAILED");
        break;
      case Verdict::Missing:
        if (settings_.ignore_missing) break;
        [[fallthrough]];
      case Verdict::Unreadable:
        ++unreadable;
        if (print) {
          write_message(path + ": " + read_failure_reason(full_path(settings_.cwd, path)));
        }
        emit(path, ": FAILED open or read");
        break;
    }
  }
  for (const std::string& path : new_paths) emit(path, ": NEW");

  const size_t malformed = listing_.malformed;
  if (listing_.files.empty()) {
    write_message(std::string(listing_name) + ": no properly formatted lines found; " +
                  std::string(kListingsChecked));
    return 1;
  }
  if (print) {
    if (malformed > 0) {
      write_message("WARNING: " + count_of(malformed, "line is", "lines are") +
                    " improperly formatted");
    }
    if (unreadable > 0) {
      write_message("WARNING: " + count_of(unreadable, "listed file", "listed files") +
                    " could not be read");
    }
    if (failed > 0) {
      write_message("WARNING: " + count_of(failed, "computed checksum", "computed checksums") +
                    " did NOT match");
    }
    if (!new_paths.empty()) {
      write_message("WARNING: " + count_of(new_paths.size(), "file is", "files are") +
                    " new since the listing");
    }
  }
  if (verified == 0 && unreadable == 0) {
    // Every listed file was missing and passed over: nothing was verified at all.
    if (print) write_message(std::string(listing_name) + ": no file was verified");
    return 1;
  }
  bool bad =
      failed > 0 || unreadable > 0 || !new_paths.empty() || (settings_.strict && malformed > 0);
  return bad ? 1 : 0;
}

}  // namespace treesum::cli
