#include "cli/check.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "cache/digest_cache.h"
#include "cli/files.h"
#include "common/first_error.h"
#include "hasher/digest.h"
#include "hasher/pool.h"
#include "phase/path_key.h"

namespace treesum::cli {
namespace {

void warn(std::string_view message) {
  std::string line = "treesum: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// "1 line is", "3 lines are": the summaries read as sha1sum's do.
std::string count_of(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The digest of `file` as listed, taken afresh; nullopt when it cannot be read.
Result<std::optional<std::string>> digest_now(const std::string& path, const ListedFile& file,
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

}  // namespace

Check::Check(CheckSettings settings, Listing listing)
    : settings_(std::move(settings)), listing_(std::move(listing)) {
  verdicts_.assign(listing_.files.size(), Verdict::Ok);
  sorted_paths_.reserve(listing_.files.size());
  for (const ListedFile& file : listing_.files) sorted_paths_.push_back(file.path);
  std::sort(sorted_paths_.begin(), sorted_paths_.end());
}

Status Check::verify() {
  const std::vector<ListedFile>& files = listing_.files;
  FirstError failure;
  // Each verdict is written by the one thread whose piece holds it.
  worker_pool().for_each_piece(files.size(), [&](size_t begin, size_t end) {
    try {
      for (size_t i = begin; i < end && !failure.failed(); ++i) {
        const ListedFile& file = files[i];
        std::string path = full_path(settings_.cwd, file.path);
        DigestRule rule = file.tagged || settings_.raw ? kStoredRule : kLibraryRule;
        Result<std::optional<std::string>> now = digest_now(path, file, rule, settings_.cache);
        if (!now.ok()) {
          failure.record(std::move(now).error());
          return;
        }
        if (!now.value()) {
          verdicts_[i] = is_missing(path) ? Verdict::Missing : Verdict::Unreadable;
        } else if (*now.value() != file.digest) {
          verdicts_[i] = Verdict::Failed;
        }
      }
    } catch (...) {
      failure.record(error_of_current_exception());
    }
  });
  return failure.take();
}

bool Check::lists(std::string_view path) const {
  return std::binary_search(sorted_paths_.begin(), sorted_paths_.end(), path);
}

int Check::report(Output& out, const std::vector<std::string_view>& new_paths,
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
          warn(path + ": " + read_failure_reason(full_path(settings_.cwd, path)));
        }
        emit(path, ": FAILED open or read");
        break;
    }
  }
  for (std::string_view path : new_paths) emit(path, ": NEW");

  const size_t malformed = listing_.malformed;
  if (listing_.files.empty()) {
    warn(std::string(listing_name) + ": no properly formatted lines found");
    return 1;
  }
  if (print) {
    if (malformed > 0) {
      warn("WARNING: " + count_of(malformed, "line is", "lines are") + " improperly formatted");
    }
    if (unreadable > 0) {
      warn("WARNING: " + count_of(unreadable, "listed file", "listed files") +
           " could not be read");
    }
    if (failed > 0) {
      warn("WARNING: " + count_of(failed, "computed checksum", "computed checksums") +
           " did NOT match");
    }
    if (!new_paths.empty()) {
      warn("WARNING: " + count_of(new_paths.size(), "file is", "files are") +
           " new since the listing");
    }
  }
  if (verified == 0 && unreadable == 0) {
    // Every listed file was missing and passed over: nothing was verified at all.
    if (print) warn(std::string(listing_name) + ": no file was verified");
    return 1;
  }
  bool bad =
      failed > 0 || unreadable > 0 || !new_paths.empty() || (settings_.strict && malformed > 0);
  return bad ? 1 : 0;
}

}  // namespace treesum::cli
