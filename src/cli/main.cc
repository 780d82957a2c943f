// The treesum command: the library's discovery, digests and status queries, printed as sorted
// listings. Everything runs below the Node-API boundary, so no JavaScript value is ever built.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/arguments.h"
#include "cli/listing.h"
#include "cli/output.h"
#include "common/first_error.h"
#include "common/fs.h"
#include "glob/walk.h"
#include "hasher/digest.h"
#include "hasher/path_key.h"
#include "hasher/pool.h"
#include "hasher/stat.h"

#ifndef TREESUM_VERSION
#define TREESUM_VERSION "unknown"
#endif

namespace treesum::cli {
namespace {

void complain(std::string_view message) {
  std::string line = "treesum: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int library_failure(const Error& error) {
  complain(std::string(status_name(error.status)) + ": " + error.message);
  return 1;
}

// One printed entry; `path` views bytes that outlive the row (see collect_named, RowSink).
template <class V>
struct Row {
  std::string_view path;
  V value;
};

template <class V>
bool by_path(const Row<V>& a, const Row<V>& b) {
  return a.path < b.path;
}

// The printed form of a walker path: relative to `cwd`, as path_key makes it but without the
// text conversion. A walker path is `cwd`, one "/" unless `cwd` ends in one, and the names
// below it, so the slice is found by length alone.
class WalkerPrefix {
 public:
  explicit WalkerPrefix(std::string_view cwd) : size_(cwd.size() + !cwd.ends_with('/')) {}

  std::string_view relative(std::string_view walker_path) const {
    return walker_path.size() > size_ ? walker_path.substr(size_) : std::string_view();
  }

 private:
  size_t size_;
};

// Runs `body` on a pool thread, where no exception may escape: running out of memory becomes
// the phase's error.
template <class Body>
void guarded(FirstError& failure, Body&& body) {
  try {
    body();
  } catch (...) {
    failure.record(error_of_current_exception());
  }
}

// Merges runs that are each sorted by path into one sorted list, pairwise, the merges of one
// round side by side on the pool: comparing paths misses the cache more than it computes, so
// one thread alone would take as long as the sorting of all the runs did.
template <class V>
Result<std::vector<Row<V>>> merge_runs(std::vector<std::vector<Row<V>>> runs) {
  if (runs.empty()) return std::vector<Row<V>>();
  FirstError failure;
  while (runs.size() > 1) {
    size_t pairs = runs.size() / 2;
    std::vector<std::vector<Row<V>>> merged((runs.size() + 1) / 2);
    worker_pool().for_each_piece(pairs, [&](size_t begin, size_t end) {
      guarded(failure, [&] {
        for (size_t i = begin; i < end; ++i) {
          auto& a = runs[2 * i];
          auto& b = runs[2 * i + 1];
          merged[i].reserve(a.size() + b.size());
          std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()),
                     std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()),
                     std::back_inserter(merged[i]), by_path<V>);
          std::vector<Row<V>>().swap(a);
          std::vector<Row<V>>().swap(b);
        }
      });
    });
    if (auto error = failure.take()) return std::move(*error);
    if (runs.size() % 2 == 1) merged.back() = std::move(runs.back());
    runs = std::move(merged);
  }
  return std::move(runs.front());
}

// Holds the bytes that rows view, until the process ends.
using Arenas = std::vector<std::unique_ptr<char[]>>;

// Runs `item(full_path)` (a Result<V>) for every one of `paths` on the worker pool and returns
// the rows sorted by path relative to `cwd` (as path_key makes it, without the text
// conversion), viewing `paths`. The first error ends the phase.
template <class V, class Item>
Result<std::vector<Row<V>>> collect_named(const std::vector<std::string>& paths,
                                          std::string_view cwd, Item&& item) {
  const CwdPrefix prefix(cwd);
  FirstError failure;
  std::vector<Row<V>> rows(paths.size());
  worker_pool().for_each_piece(paths.size(), [&](size_t begin, size_t end) {
    guarded(failure, [&] {
      for (size_t i = begin; i < end && !failure.failed(); ++i) {
        Result<V> outcome = item(paths[i]);
        if (!outcome.ok()) {
          failure.record(std::move(outcome).error());
          return;
        }
        rows[i] = Row<V>{prefix.relative(paths[i]), std::move(outcome).value()};
      }
    });
  });
  if (auto error = failure.take()) return std::move(*error);
  std::sort(rows.begin(), rows.end(), by_path<V>);
  return rows;
}

// Collects rows as the walk finds the files: each walker thread runs `item` (on an
// AnchoredPath) on its own batches (so reading overlaps the rest of the walk, and no file set is
// built) and keeps its rows and their path bytes apart from the others' until sorted() takes
// them all. `by_listing`: the batches come a listing at a time and each file resolves by its
// name from the listing's open handle.
template <class V, class Item>
class RowSink final : public FileSink {
 public:
  RowSink(size_t threads, std::string_view cwd, size_t batch, bool by_listing, Item item)
      : threads_(threads),
        prefix_(cwd),
        batch_(batch),
        by_listing_(by_listing),
        item_(std::move(item)) {}

  void take(std::vector<std::string>& paths, size_t thread) override {
    take_listed(paths, thread, AT_FDCWD, 0);
  }

  void take_listed(std::vector<std::string>& paths, size_t thread, int dir,
                   size_t name_offset) override {
    Rows& mine = threads_[thread];
    guarded(failure_, [&] {
      for (const std::string& path : paths) {
        if (failure_.failed()) break;
        Result<V> outcome = item_(AnchoredPath(dir, path, name_offset));
        if (!outcome.ok()) {
          failure_.record(std::move(outcome).error());
          break;
        }
        mine.rows.push_back(Row<V>{mine.copy(prefix_.relative(path)), std::move(outcome).value()});
      }
    });
    paths.clear();
  }
  size_t batch_size() const override { return batch_; }
  bool by_listing() const override { return by_listing_; }

  // Every row, sorted by path, each thread's rows sorted on the pool; their bytes go to `arenas`.
  Result<std::vector<Row<V>>> sorted(Arenas& arenas) {
    if (auto error = failure_.take()) return std::move(*error);
    std::vector<std::vector<Row<V>>> runs(threads_.size());
    worker_pool().for_each_piece(threads_.size(), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        runs[i] = std::move(threads_[i].rows);
        std::sort(runs[i].begin(), runs[i].end(), by_path<V>);
      }
    });
    for (Rows& rows : threads_) {
      for (auto& block : rows.blocks) arenas.push_back(std::move(block));
    }
    return merge_runs(std::move(runs));
  }

 private:
  struct Rows {
    std::vector<Row<V>> rows;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* next = nullptr;
    size_t left = 0;

    // `bytes` copied into the thread's blocks, which never move.
    std::string_view copy(std::string_view bytes) {
      if (bytes.size() > left) {
        left = std::max(bytes.size(), kBlock);
        blocks.push_back(std::make_unique<char[]>(left));
        next = blocks.back().get();
      }
      std::memcpy(next, bytes.data(), bytes.size());
      std::string_view copied(next, bytes.size());
      next += bytes.size();
      left -= bytes.size();
      return copied;
    }
  };
  static constexpr size_t kBlock = size_t{64} << 10;

  std::vector<Rows> threads_;
  const WalkerPrefix prefix_;
  const size_t batch_;
  const bool by_listing_;
  Item item_;
  FirstError failure_;
};

// Two names of one file ("a", "./a") print once.
template <class V>
void drop_repeated_paths(std::vector<Row<V>>& rows) {
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const Row<V>& a, const Row<V>& b) { return a.path == b.path; }),
             rows.end());
}

// Why `full_path` cannot be read, as strerror puts it.
std::string read_failure_reason(const std::string& full_path) {
  struct stat status;
  if (::stat(full_path.c_str(), &status) != 0) return std::strerror(errno);
  if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  return ::access(full_path.c_str(), R_OK) != 0 ? std::strerror(errno) : "read failed";
}

class Job {
 public:
  Job(Invocation invocation, std::string cwd)
      : invocation_(std::move(invocation)),
        cwd_(std::move(cwd)),
        framing_(invocation_.null ? Framing::Null : Framing::Lines) {}

  int run() {
    // Walker threads read the files too, so without -j there are as many as the pool would
    // have (the library's own default of two walkers would leave the other processors idle).
    // -j sizes the pool for every command, the sorting of glob's paths included.
    if (!invocation_.concurrency)
      invocation_.concurrency = std::min<size_t>(default_pool_size(), 255);
    request_pool_size(*invocation_.concurrency);
    switch (invocation_.command) {
      case Command::Glob:
        return glob();
      case Command::HashXxh3:
        return hash_glob<uint64_t>(file_xxh3_digest);
      case Command::HashGit:
        return hash_glob<GitDigest>(file_git_digest);
      case Command::Hash:
        return hash_named();
      case Command::Stat:
        return stat_named();
      case Command::Check:
        return check();
      case Command::Help:
      case Command::Version:
        break;
    }
    return 0;
  }

  // Writes what is still buffered; false (after saying so) when standard output failed.
  bool finish() {
    out_.flush();
    if (out_.error() == 0) return true;
    complain(std::string("cannot write the output: ") + std::strerror(out_.error()));
    return false;
  }

 private:
  HashGlobOptions library_options() const {
    HashGlobOptions options;
    options.cwd = cwd_;
    options.gitignore = invocation_.gitignore;
    options.concurrency = invocation_.concurrency;
    return options;
  }

  // Walks with `sink`; false with the exit status in `status` when there is nothing to print.
  bool walk(FileSink& sink, int* status) {
    Result<bool> walked = walk_matching_files(invocation_.operands, library_options(), sink);
    if (!walked.ok()) {
      *status = library_failure(walked.error());
      return false;
    }
    if (!walked.value()) {
      if (invocation_.json) {
        out_.append("null\n");
        *status = 0;
      } else {
        complain("the patterns cannot be combined into one matcher");
        *status = 1;
      }
      return false;
    }
    return true;
  }

  // The rows of the files the patterns select, `item` run on each as the walk finds it;
  // `walked` false (and `status` the exit status) when there is nothing to print.
  template <class V, class Item>
  Result<std::vector<Row<V>>> walk_rows(size_t batch, bool by_listing, Item item, int* status,
                                        bool* walked) {
    RowSink<V, Item> sink(walker_threads(library_options()), cwd_, batch, by_listing,
                          std::move(item));
    *walked = walk(sink, status);
    if (!*walked) return std::vector<Row<V>>();
    return sink.sorted(arenas_);
  }

  int glob() {
    int status = 0;
    bool walked = false;
    auto rows = walk_rows<NoValue>(
        1024, false, [](const AnchoredPath&) -> Result<NoValue> { return NoValue{}; }, &status,
        &walked);
    if (!walked) return status;
    if (!rows.ok()) return library_failure(rows.error());
    if (invocation_.json) {
      std::string text = "[";
      for (const auto& row : rows.value()) {
        if (text.size() > 1) text.push_back(',');
        append_json_string(text, row.path);
      }
      text.append("]\n");
      out_.append(text);
    } else {
      for (const auto& row : rows.value()) write_record(out_, framing_, {}, row.path);
    }
    hint_directory_patterns(rows.value());
    return 0;
  }

  template <class V>
  int hash_glob(FileResult<V> (*digest)(const AnchoredPath&, const ReadLimits&)) {
    int status = 0;
    bool walked = false;
    // Small batches: a walker thread reads these files while the others go on walking. Each
    // opens by its name from the listing's handle: resolving the whole path again for every
    // file was the largest cost after the reads.
    auto rows = walk_rows<std::optional<V>>(
        64, true, [digest](const AnchoredPath& path) { return digest(path, ReadLimits{}); },
        &status, &walked);
    if (!walked) return status;
    if (!rows.ok()) return library_failure(rows.error());
    print_digests(rows.value());
    hint_directory_patterns(rows.value());
    return 0;
  }

  int hash_named() {
    std::vector<std::string> paths = full_paths(cwd_, invocation_.operands);
    auto rows = collect_named<std::optional<GitDigest>>(
        paths, cwd_, [](const std::string& path) { return file_git_digest(path, ReadLimits{}); });
    if (!rows.ok()) return library_failure(rows.error());
    drop_repeated_paths(rows.value());
    print_digests(rows.value());
    return report_unreadable(rows.value());
  }

  int stat_named() {
    std::vector<std::string> paths = full_paths(cwd_, invocation_.operands);
    auto rows = collect_named<std::optional<FileStat>>(paths, cwd_, stat_path);
    if (!rows.ok()) return library_failure(rows.error());
    drop_repeated_paths(rows.value());
    if (invocation_.json) {
      std::string text = "{";
      for (const auto& row : rows.value()) {
        if (!row.value) continue;
        if (text.size() > 1) text.push_back(',');
        append_json_string(text, row.path);
        text.append(":{\"mtime\":\"" + decimal(row.value->mtime) +
                    "\",\"size\":" + std::to_string(row.value->size) + "}");
      }
      text.append("}\n");
      out_.append(text);
    } else {
      for (const auto& row : rows.value()) {
        if (!row.value) continue;
        std::string prefix =
            decimal(row.value->mtime) + " " + std::to_string(row.value->size) + "  ";
        write_record(out_, framing_, prefix, row.path);
      }
    }
    return report_unreadable(rows.value());
  }

  int check() {
    const std::string& name = invocation_.operands[0];
    std::string text;
    if (!read_listing(name, &text)) return 1;
    Result<std::vector<ListedFile>> listed = parse_listing(text, invocation_.null, name);
    if (!listed.ok()) return library_failure(listed.error());
    std::vector<ListedFile>& files = listed.value();

    static constexpr std::string_view kVerdicts[] = {"", "changed  ", "removed  ", "unreadable  "};
    std::vector<Verdict> verdicts(files.size(), kSame);
    FirstError failure;
    worker_pool().for_each_piece(files.size(), [&](size_t begin, size_t end) {
      guarded(failure, [&] { check_files(files, begin, end, verdicts, failure); });
    });
    if (auto error = failure.take()) return library_failure(*error);
    bool differs = false;
    for (size_t i = 0; i < files.size(); ++i) {
      if (verdicts[i] == kSame) continue;
      differs = true;
      write_record(out_, framing_, kVerdicts[verdicts[i]], files[i].path);
    }
    return differs ? 1 : 0;
  }

  enum Verdict : uint8_t { kSame, kChanged, kRemoved, kUnreadable };

  // Hashes files[begin, end) afresh; each verdict is written by the one thread that owns it.
  void check_files(const std::vector<ListedFile>& files, size_t begin, size_t end,
                   std::vector<Verdict>& verdicts, FirstError& failure) const {
    for (size_t i = begin; i < end && !failure.failed(); ++i) {
      const ListedFile& file = files[i];
      std::string path = full_path(cwd_, file.path);
      std::optional<std::string> now;
      if (file.kind == DigestKind::Xxh3) {
        FileResult<uint64_t> digest = file_xxh3_digest(path, ReadLimits{});
        if (!digest.ok()) {
          failure.record(std::move(digest).error());
          continue;
        }
        if (digest.value()) {
          now.emplace(16, '0');
          hex16(*digest.value(), now->data());
        }
      } else {
        FileResult<GitDigest> digest = file_git_digest(path, ReadLimits{});
        if (!digest.ok()) {
          failure.record(std::move(digest).error());
          continue;
        }
        now = std::move(digest).value();
      }
      if (!now) {
        struct stat status;
        bool gone = ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
        verdicts[i] = gone ? kRemoved : kUnreadable;
      } else if (now != file.digest) {
        verdicts[i] = kChanged;
      }
    }
  }

  bool read_listing(const std::string& name, std::string* text) {
    FILE* file = name == "-" ? stdin : std::fopen(full_path(cwd_, name).c_str(), "rb");
    if (file == nullptr) {
      complain("cannot read the listing '" + name + "': " + std::strerror(errno));
      return false;
    }
    char block[1 << 16];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) text->append(block, n);
    bool failed = std::ferror(file) != 0;
    if (file != stdin) std::fclose(file);
    if (failed) complain("cannot read the listing '" + name + "'");
    return !failed;
  }

  // As sha1sum does: each named file that cannot be read is said on stderr, and the status is 1.
  template <class V>
  int report_unreadable(const std::vector<Row<std::optional<V>>>& rows) {
    int status = 0;
    for (const auto& row : rows) {
      if (row.value) continue;
      complain(std::string(row.path) + ": " + read_failure_reason(full_path(cwd_, row.path)));
      status = 1;
    }
    return status;
  }

  void append_digest(std::string& text, const std::optional<uint64_t>& digest) {
    if (!digest) {
      text.append("null");
      return;
    }
    char hex[16];
    hex16(*digest, hex);
    text.append(hex, 16);
  }
  void append_digest(std::string& text, const std::optional<GitDigest>& digest) {
    text.append(digest ? std::string_view(*digest) : std::string_view("null"));
  }

  template <class V>
  void print_digests(const std::vector<Row<std::optional<V>>>& rows) {
    std::string digest;
    if (invocation_.json) {
      std::string text = "{";
      for (const auto& row : rows) {
        if (text.size() > 1) text.push_back(',');
        append_json_string(text, row.path);
        text.push_back(':');
        if (row.value) {
          text.push_back('"');
          append_digest(text, row.value);
          text.push_back('"');
        } else {
          text.append("null");
        }
      }
      text.append("}\n");
      out_.append(text);
      return;
    }
    constexpr bool xxh3 = std::is_same_v<V, uint64_t>;
    if (invocation_.tag) {
      std::string prefix = std::string(tag_of(xxh3 ? DigestKind::Xxh3 : DigestKind::Git)) + " (";
      for (const auto& row : rows) {
        digest.assign(") = ");
        append_digest(digest, row.value);
        write_record(out_, framing_, prefix, row.path, digest);
      }
      return;
    }
    for (const auto& row : rows) {
      digest.clear();
      append_digest(digest, row.value);
      digest.append("  ");
      write_record(out_, framing_, digest, row.path);
    }
  }

  // A pattern naming a directory selects the directory's entry, not the files below it; say so
  // when such a pattern was given and nothing at or below that directory was printed.
  template <class V>
  void hint_directory_patterns(const std::vector<Row<V>>& rows) {
    for (const std::string& pattern : invocation_.operands) {
      if (pattern.empty() || pattern[0] == '!' || pattern[0] == '#') continue;
      if (pattern.find_first_of("*?[{\\") != std::string::npos) continue;
      std::string_view name = pattern;
      while (!name.empty() && name.back() == '/') name.remove_suffix(1);
      std::string_view anchored = name;
      while (!anchored.empty() && anchored.front() == '/') anchored.remove_prefix(1);
      if (anchored.empty()) continue;
      struct stat status;
      std::string path = full_path(cwd_, anchored);
      if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
      // Without a "/" inside, the pattern matches at any depth.
      bool anywhere = name.find('/') == std::string_view::npos;
      std::string below = std::string(anchored) + "/";
      std::string inner = "/" + below;
      std::string_view at_end = std::string_view(inner).substr(0, inner.size() - 1);
      bool printed = std::any_of(rows.begin(), rows.end(), [&](const Row<V>& row) {
        return row.path == anchored || row.path.starts_with(below) ||
               (anywhere &&
                (row.path.ends_with(at_end) || row.path.find(inner) != std::string_view::npos));
      });
      if (printed) continue;
      complain("'" + pattern + "' matches directories; to select the files below one, write '" +
               std::string(name) + "/**'");
    }
  }

  static std::string decimal(__int128 value) {
    bool negative = value < 0;
    unsigned __int128 magnitude =
        negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    do {
      digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
  }

  Invocation invocation_;
  std::string cwd_;
  Framing framing_;
  Output out_;
  Arenas arenas_;
};

// The directory to work in: --cwd as given, which must exist, or "." (the printed paths are
// relative either way, and every open below a relative root resolves fewer components than
// below the absolute working directory).
std::optional<std::string> working_directory(const Invocation& invocation) {
  if (!invocation.cwd) return std::string(".");
  struct stat status;
  if (::stat(invocation.cwd->c_str(), &status) != 0) {
    complain("--cwd '" + *invocation.cwd + "': " + std::strerror(errno));
    return std::nullopt;
  }
  return *invocation.cwd;
}

int run(int argc, char** argv) {
  Result<Invocation, UsageError> parsed = parse_arguments(argc, argv);
  if (!parsed.ok()) {
    complain(parsed.error().message);
    return 2;
  }
  Invocation& invocation = parsed.value();
  if (invocation.command == Command::Help || invocation.command == Command::Version) {
    std::string text = invocation.command == Command::Help
                           ? std::string(kUsage) + "\n"
                           : std::string("treesum ") + TREESUM_VERSION + "\n";
    Output out;
    out.append(text);
    out.flush();
    return out.error() == 0 ? 0 : 1;
  }
  std::optional<std::string> cwd = working_directory(invocation);
  if (!cwd) return 1;
  Job job(std::move(invocation), std::move(*cwd));
  int status = job.run();
  if (!job.finish()) return 1;
  // Everything the command built (the file set above all) is left for the process's end to
  // release; freeing it entry by entry would only delay the exit.
  std::fflush(stderr);
  _exit(status);
}

}  // namespace
}  // namespace treesum::cli

int main(int argc, char** argv) {
  try {
    return treesum::cli::run(argc, argv);
  } catch (const std::bad_alloc&) {
    treesum::cli::complain("out of memory");
  } catch (const std::exception& e) {
    treesum::cli::complain(e.what());
  }
  return 1;
}
