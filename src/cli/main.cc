// The treesum command: the library's discovery, digests and status queries, printed as sorted
// listings. Everything runs below the Node-API boundary, so no JavaScript value is ever built.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/digest_cache.h"
#include "cli/arguments.h"
#include "cli/check.h"
#include "cli/files.h"
#include "cli/hints.h"
#include "cli/listing.h"
#include "cli/output.h"
#include "common/first_error.h"
#include "common/fs.h"
#include "common/thread.h"
#include "glob/walk.h"
#include "hasher/digest.h"
#include "hasher/pool.h"
#include "phase/path_key.h"
#include "phase/phase.h"
#include "phase/stat.h"

#ifndef TREESUM_VERSION
#define TREESUM_VERSION "unknown"
#endif

namespace treesum::cli {
namespace {

// The exit status of each of the core's error codes: 2 for input that cannot be used, as for
// bad arguments, 1 for the rest.
int exit_status(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidArgument:
      return 2;
    case ErrorCode::Failure:
    case ErrorCode::OutOfMemory:
    case ErrorCode::Cancelled:
    case ErrorCode::NoPatternSet:
      return 1;
  }
  return 1;
}

int library_failure(const Error& error) {
  write_message(error.message);
  return exit_status(error.code);
}

// One printed entry; `path` views bytes that outlive the row (see RowCollector).
template <class V>
struct Row {
  std::string_view path;
  V value;
};

template <class V>
bool by_path(const Row<V>& a, const Row<V>& b) {
  return a.path < b.path;
}

// A git id as printed, held in its row: a GitDigest string would cost an allocation for every
// file and slow the sort that moves the rows.
struct GitId {
  char hex[40];
};

// The work steps of the phase (phase.h): every file gets a row, the unreadable ones too.
template <class V>
Result<std::optional<std::optional<V>>> row_of(FileResult<V> digest) {
  if (!digest.ok()) return std::move(digest).error();
  return std::optional<std::optional<V>>(std::move(digest).value());
}

Result<std::optional<std::optional<GitId>>> git_row(const PhaseFile& file, DigestRule rule,
                                                    DigestCache* cache) {
  FileResult<GitDigest> digest = cached_file_digest<GitDigest>(cache, file.where, file.path, rule);
  if (!digest.ok()) return std::move(digest).error();
  std::optional<GitId> id;
  if (const std::optional<GitDigest>& text = digest.value()) {
    id.emplace();
    std::memcpy(id->hex, text->data(), std::min(text->size(), sizeof id->hex));
  }
  return std::optional<std::optional<GitId>>(id);
}

// Rows in order by path: runs that are each sorted, cut at the same paths into parts. Part j of
// the whole list is the rows of every run from cut j - 1 (inclusive) to cut j, merged; the
// first and the last part are open-ended. The parts are printed side by side (print_rows), each
// merged as it is printed: merging k runs takes about 2 log2(k) comparisons a row, where sorting
// the whole list again, or merging the runs pairwise into new lists, cost more than printing.
template <class V>
class SortedRows {
 public:
  SortedRows() = default;
  // One sorted list.
  explicit SortedRows(std::vector<Row<V>> rows) { runs_.push_back(std::move(rows)); }

  // `runs`, each sorted by path, cut at sampled paths into parts of about kPartRows rows, and at
  // least a few per pool thread while they hold kMinPartRows.
  static SortedRows cut(std::vector<std::vector<Row<V>>> runs) {
    WorkerPool& pool = worker_pool();
    SortedRows sorted;
    sorted.runs_ = std::move(runs);
    size_t total = 0;
    for (const auto& run : sorted.runs_) total += run.size();
    constexpr size_t kPartRows = 2048, kMinPartRows = 256, kSamplesPerPart = 8;
    const size_t parts = std::max(
        {size_t{1}, total / kPartRows, std::min(4 * pool.threads(), total / kMinPartRows)});
    std::vector<std::string_view> samples;
    const size_t stride = std::max<size_t>(1, total / (parts * kSamplesPerPart));
    for (const auto& run : sorted.runs_) {
      for (size_t i = stride / 2; i < run.size(); i += stride) samples.push_back(run[i].path);
    }
    std::sort(samples.begin(), samples.end());
    for (size_t j = 1; j < parts && !samples.empty(); ++j) {
      sorted.cuts_.push_back(samples[j * samples.size() / parts]);
    }
    sorted.bounds_.resize((sorted.parts() + 1) * sorted.runs_.size());
    for (size_t j = 0; j <= sorted.parts(); ++j) {
      for (size_t r = 0; r < sorted.runs_.size(); ++r) {
        sorted.bounds_[j * sorted.runs_.size() + r] = sorted.lower_bound(r, j);
      }
    }
    return sorted;
  }

  size_t parts() const { return runs_.empty() ? 0 : cuts_.size() + 1; }
  size_t part_size(size_t part) const {
    size_t size = 0;
    for (size_t r = 0; r < runs_.size(); ++r) size += bound(part + 1, r) - bound(part, r);
    return size;
  }
  // The bytes of the paths of part `part`.
  size_t part_path_bytes(size_t part) const {
    size_t bytes = 0;
    for (size_t r = 0; r < runs_.size(); ++r) {
      for (size_t i = bound(part, r), end = bound(part + 1, r); i < end; ++i) {
        bytes += runs_[r][i].path.size();
      }
    }
    return bytes;
  }

  // Calls `f(row)` for the rows of part `part`, in order. Allocates.
  template <class F>
  void for_each_in(size_t part, F&& f) const {
    if (runs_.size() == 1) {
      for (size_t i = bound(part, 0), end = bound(part + 1, 0); i < end; ++i) f(runs_[0][i]);
      return;
    }
    // The next row of every run with rows left in the part, as a heap with the least on top.
    struct Head {
      const Row<V>* next;
      const Row<V>* end;
    };
    std::vector<Head> heads;
    for (size_t r = 0; r < runs_.size(); ++r) {
      size_t from = bound(part, r), to = bound(part + 1, r);
      if (from < to) heads.push_back({runs_[r].data() + from, runs_[r].data() + to});
    }
    auto later = [](const Head& a, const Head& b) { return b.next->path < a.next->path; };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      Head& least = heads.back();
      f(*least.next);
      if (++least.next == least.end) {
        heads.pop_back();
      } else {
        std::push_heap(heads.begin(), heads.end(), later);
      }
    }
  }

  template <class F>
  void for_each(F&& f) const {
    for (size_t j = 0; j < parts(); ++j) for_each_in(j, f);
  }

  // Whether `p(row)` holds for any row, in no particular order.
  template <class P>
  bool any_of(P&& p) const {
    return std::any_of(runs_.begin(), runs_.end(), [&](const std::vector<Row<V>>& run) {
      return std::any_of(run.begin(), run.end(), p);
    });
  }

 private:
  // The first row of run `r` in part `part` (part parts(): the run's end).
  size_t bound(size_t part, size_t r) const {
    if (bounds_.empty()) return part == 0 ? 0 : runs_[r].size();
    return bounds_[part * runs_.size() + r];
  }
  size_t lower_bound(size_t r, size_t part) const {
    const std::vector<Row<V>>& run = runs_[r];
    if (part == 0) return 0;
    if (part > cuts_.size()) return run.size();
    auto at =
        std::lower_bound(run.begin(), run.end(), cuts_[part - 1],
                         [](const Row<V>& row, std::string_view path) { return row.path < path; });
    return static_cast<size_t>(at - run.begin());
  }

  std::vector<std::vector<Row<V>>> runs_;
  std::vector<std::string_view> cuts_;
  std::vector<size_t> bounds_;
};

// Holds the bytes that rows view, until the process ends.
using Arenas = std::vector<std::unique_ptr<char[]>>;

// The rows of a phase (phase.h), as its consumer: each lane keeps its rows and their path bytes
// apart from the others' (so nothing is locked), and sorts them when it ends, side by side with
// the other lanes, until sorted() takes them all.
template <class V>
class RowCollector {
 public:
  void begin(size_t lanes) { lanes_ = std::vector<Rows>(lanes); }
  void put(size_t lane, const PhaseFile& file, V&& value) {
    Rows& mine = lanes_[lane];
    mine.rows.push_back(Row<V>{mine.copy(file.path), std::move(value)});
  }
  void end_lane(size_t lane) {
    std::sort(lanes_[lane].rows.begin(), lanes_[lane].rows.end(), by_path<V>);
  }

  // Every row, sorted by path, in runs; their bytes go to `arenas`.
  SortedRows<V> sorted(Arenas& arenas) { return SortedRows<V>::cut(take_runs(arenas)); }
  // Every row in one sorted list; a path that two names gave ("a", "./a") once.
  std::vector<Row<V>> sorted_once(Arenas& arenas) {
    std::vector<Row<V>> all;
    for (auto& run : take_runs(arenas)) all.insert(all.end(), run.begin(), run.end());
    std::sort(all.begin(), all.end(), by_path<V>);
    all.erase(std::unique(all.begin(), all.end(),
                          [](const Row<V>& a, const Row<V>& b) { return a.path == b.path; }),
              all.end());
    return all;
  }

 private:
  std::vector<std::vector<Row<V>>> take_runs(Arenas& arenas) {
    std::vector<std::vector<Row<V>>> runs;
    for (Rows& rows : lanes_) {
      runs.push_back(std::move(rows.rows));
      for (auto& block : rows.blocks) arenas.push_back(std::move(block));
    }
    return runs;
  }

  struct alignas(64) Rows {
    std::vector<Row<V>> rows;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* next = nullptr;
    size_t left = 0;

    // `bytes` copied into the lane's blocks, which never move.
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

  std::vector<Rows> lanes_;
};

class Job {
 public:
  Job(Invocation invocation, std::string cwd)
      : invocation_(std::move(invocation)),
        cwd_(std::move(cwd)),
        framing_(invocation_.null ? Framing::Null : Framing::Lines),
        rule_(invocation_.raw || invocation_.tag ? kStoredRule : kLibraryRule) {}

  // For --absolute-path: the directory's canonical path. False (after saying why) when it has
  // none.
  bool resolve_absolute() {
    if (!invocation_.absolute_path) return true;
    auto resolved = canonical_path(cwd_);
    if (!resolved.ok()) {
      write_message("--cwd '" + cwd_ + "': " + std::strerror(resolved.error));
      return false;
    }
    root_ = std::move(*resolved.value);
    base_ = root_.ends_with('/') ? root_ : root_ + "/";
    return true;
  }

  int run() {
    // Walker threads read the files too, so without -j there are as many as the pool would
    // have (the library's own default of two walkers would leave the other processors idle).
    // -j sizes the pool for every command, the sorting of glob's paths included.
    if (!invocation_.concurrency)
      invocation_.concurrency = std::min<size_t>(default_pool_size(), 255);
    request_pool_size(*invocation_.concurrency);
    // Opened before the walk: the moment a cache is opened is the one its racy rule goes by.
    cache_ = open_call_cache(invocation_.cache, cwd_);
    int status = dispatch();
    if (auto warning = saver_.finish()) {
      if (!invocation_.status_only) write_message("warning: " + *warning);
    }
    return status;
  }

  int dispatch() {
    switch (invocation_.command) {
      case Command::Glob:
        return glob();
      case Command::HashXxh3:
        return hash_glob<uint64_t>([rule = rule_, cache = cache_.get()](const PhaseFile& file) {
          return row_of(cached_file_digest<uint64_t>(cache, file.where, file.path, rule));
        });
      case Command::HashGit:
        return hash_glob<GitId>([rule = rule_, cache = cache_.get()](const PhaseFile& file) {
          return git_row(file, rule, cache);
        });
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
    write_message(std::string("cannot write the output: ") + std::strerror(out_.error()));
    return false;
  }

 private:
  HashGlobOptions library_options() const {
    HashGlobOptions options;
    options.cwd = cwd_;
    options.gitignore = invocation_.gitignore;
    options.concurrency = invocation_.concurrency;
    // Under --raw every link is listed, as git lists it.
    options.follow_links = rule_.follow_links;
    return options;
  }

  // The patterns of the walk: the operands, less the listing of `check`.
  std::vector<std::string> patterns() const {
    const std::vector<std::string>& operands = invocation_.operands;
    if (invocation_.command != Command::Check) return operands;
    return std::vector<std::string>(operands.begin() + 1, operands.end());
  }

  // The rows of the files the patterns select, `work` run on each as the walk finds it;
  // `walked` false (and `status` the exit status) when there is nothing to print.
  template <class V, class Work>
  SortedRows<V> walk_rows(Work work, PhaseControl control, int* status, bool* walked) {
    RowCollector<V> rows;
    Status ran = run_phase<V>(walk_source(patterns(), library_options()), work, rows, control);
    *walked = ran.ok();
    if (ran.ok()) return rows.sorted(arenas_);
    if (ran.error().code == ErrorCode::NoPatternSet && invocation_.json) {
      out_.append("null\n");
      *status = 0;
    } else {
      *status = library_failure(ran.error());
    }
    return SortedRows<V>();
  }

  // The paths the patterns select, gathered on the walker threads.
  SortedRows<NoValue> walk_paths(int* status, bool* walked) {
    PhaseControl on_walkers;
    on_walkers.on_walkers = true;
    return walk_rows<NoValue>(listed_only, on_walkers, status, walked);
  }

  // The rows of the named files, `work` run on each on the pool, sorted, each path once. Under
  // --absolute-path the names are keyed from the canonical directory, as the library keys them
  // from an absolute cwd: "a" and the root's path to it are one file, printed once.
  template <class V, class Work>
  Result<std::vector<Row<V>>> named_rows(const std::vector<std::string>& names, Work work) {
    const std::string& from = root_.empty() ? cwd_ : root_;
    std::vector<std::string> paths = full_paths(from, names);
    RowCollector<V> rows;
    TRY(run_phase<V>(ListSource{paths, from}, work, rows));
    return rows.sorted_once(arenas_);
  }

  int glob() {
    int status = 0;
    bool walked = false;
    const SortedRows<NoValue>& rows = kept(walk_paths(&status, &walked));
    if (!walked) return status;
    if (invocation_.json) {
      std::string text = "[";
      rows.for_each([&](const Row<NoValue>& row) {
        if (text.size() > 1) text.push_back(',');
        append_json_path(text, row.path);
      });
      text.append("]\n");
      out_.append(text);
    } else {
      print_rows(rows, [&](std::string& text, const Row<NoValue>& row) {
        write_path_record(text, {}, row.path);
      });
    }
    hint(rows);
    return 0;
  }

  // `digest(file)` is a phase's work step giving a std::optional<V>.
  template <class V, class Digest>
  int hash_glob(Digest digest) {
    int status = 0;
    bool walked = false;
    const SortedRows<std::optional<V>>& rows =
        kept(walk_rows<std::optional<V>>(digest, PhaseControl{}, &status, &walked));
    if (!walked) return status;
    // Only a call whose digests are all in writes the cache (it holds the call's files), while
    // the output is made.
    saver_.start(cache_.get());
    print_digests(rows);
    hint(rows);
    return 0;
  }

  // The named files: the operands, with the names read from standard input in place of "-".
  bool named_files(std::vector<std::string>* names) {
    for (const std::string& operand : invocation_.operands) {
      if (operand != "-") {
        names->push_back(operand);
        continue;
      }
      std::string reason;
      std::optional<std::string> text = read_whole("-", &reason);
      if (!text) {
        write_message("cannot read the names from standard input: " + reason);
        return false;
      }
      const char terminator = invocation_.null ? '\0' : '\n';
      for (size_t begin = 0; begin < text->size();) {
        size_t end = text->find(terminator, begin);
        if (end == std::string::npos) end = text->size();
        size_t next = end + 1;
        // A list made on Windows ends its lines in CR LF; a name that ends in CR itself comes
        // through -0.
        if (!invocation_.null && end > begin && (*text)[end - 1] == '\r') --end;
        if (end > begin) names->push_back(text->substr(begin, end - begin));
        begin = next;
      }
    }
    return true;
  }

  int hash_named() {
    std::vector<std::string> names;
    if (!named_files(&names)) return 1;
    auto rows = named_rows<std::optional<GitDigest>>(names, [&](const PhaseFile& file) {
      return row_of(cached_file_digest<GitDigest>(cache_.get(), file.where, file.path, rule_));
    });
    if (!rows.ok()) return library_failure(rows.error());
    // Only a call whose digests are all in writes the cache (it holds the call's files), while
    // the output is made.
    saver_.start(cache_.get());
    const SortedRows<std::optional<GitDigest>> named(std::move(rows.value()));
    print_digests(named);
    return report_unreadable(named);
  }

  int stat_named() {
    std::vector<std::string> names;
    if (!named_files(&names)) return 1;
    auto rows = named_rows<std::optional<FileStat>>(
        names, [](const PhaseFile& file) -> Result<std::optional<std::optional<FileStat>>> {
          TRY_ASSIGN(std::optional<FileStat> status, stat_path(file.where));
          return std::optional<std::optional<FileStat>>(status);
        });
    if (!rows.ok()) return library_failure(rows.error());
    if (invocation_.json) {
      std::string text = "{";
      for (const auto& row : rows.value()) {
        if (!row.value) continue;
        if (text.size() > 1) text.push_back(',');
        append_json_path(text, row.path);
        text.append(":{\"mtime\":\"" + decimal(row.value->mtime) +
                    "\",\"size\":" + std::to_string(row.value->size) + "}");
      }
      text.append("}\n");
      out_.append(text);
    } else {
      std::string text;
      for (const auto& row : rows.value()) {
        if (!row.value) continue;
        std::string prefix =
            decimal(row.value->mtime) + " " + std::to_string(row.value->size) + "  ";
        write_path_record(text, prefix, row.path);
        out_.append(text);
        text.clear();
      }
    }
    return report_unreadable(SortedRows<std::optional<FileStat>>(std::move(rows.value())));
  }

  int check() {
    const std::string& name = invocation_.operands[0];
    std::string reason;
    // Named from the working directory, as --cache FILE and the shell's redirection that wrote
    // it are: only the listed paths are relative to --cwd.
    std::optional<std::string> text = read_whole(name, &reason);
    if (!text) {
      write_message("cannot read the listing '" + name + "': " + reason);
      return 1;
    }
    Result<Listing> listing = parse_listing(*text, invocation_.null, name);
    if (!listing.ok()) return library_failure(listing.error());
    text.reset();
    CheckSettings settings{cwd_,
                           framing_,
                           invocation_.raw,
                           invocation_.quiet,
                           invocation_.status_only,
                           invocation_.strict,
                           invocation_.ignore_missing,
                           cache_.get()};
    Check check(std::move(settings), std::move(listing).value());
    Status verified = check.verify();
    if (!verified.ok()) return library_failure(verified.error());
    // Only a call whose digests are all in writes the cache (it holds the call's files), while
    // the output is made.
    saver_.start(cache_.get());
    std::vector<std::string> new_paths;
    if (!invocation_.new_files) return check.report(out_, new_paths, name);
    // The walk lists links as the listing's walk did.
    if (check.stored_rule()) rule_ = kStoredRule;
    int status = 0;
    bool walked = false;
    const SortedRows<NoValue>& rows = kept(walk_paths(&status, &walked));
    if (!walked) return status;
    rows.for_each([&](const Row<NoValue>& row) {
      if (!check.lists(row.path)) new_paths.push_back(check.in_listed_form(row.path));
    });
    int checked = check.report(out_, new_paths, name);
    if (!invocation_.status_only) hint(rows);
    return checked;
  }

  // As sha1sum does: each named file that cannot be read is said on stderr, and the status is 1.
  template <class V>
  int report_unreadable(const SortedRows<std::optional<V>>& rows) {
    int status = 0;
    rows.for_each([&](const Row<std::optional<V>>& row) {
      if (row.value) return;
      std::string named = shown(row.path);
      write_message(named + ": " + read_failure_reason(full_path(cwd_, row.path)));
      status = 1;
    });
    return status;
  }

  // The printed form of a digest ("null" for a file that cannot be read), in `buffer` when it
  // has to be made.
  static std::string_view digest_text(const std::optional<uint64_t>& digest, char (&buffer)[40]) {
    if (!digest) return "null";
    hex16(*digest, buffer);
    return std::string_view(buffer, 16);
  }
  static std::string_view digest_text(const std::optional<GitId>& digest, char (&)[40]) {
    return digest ? std::string_view(digest->hex, sizeof digest->hex) : "null";
  }
  static std::string_view digest_text(const std::optional<GitDigest>& digest, char (&)[40]) {
    return digest ? std::string_view(*digest) : "null";
  }
  template <class V>
  static void append_digest(std::string& text, const std::optional<V>& digest) {
    char buffer[40];
    text.append(digest_text(digest, buffer));
  }

  // Appends `format(text, row)` for every one of `rows` to the output, in their order. The parts
  // are formatted side by side on the pool, in rounds of at least kRoundRows rows and two parts
  // a thread, each round reusing the texts of the one before: a line costs more to make than to
  // write, memory touched for the first time costs more than the formatting, and each round
  // waits for the pool's threads to wake. Each text is sized for its part before it is made:
  // growing it row by row takes the allocator's lock, which the threads share, again and again.
  // Running out of memory on the way throws std::bad_alloc here, as the output's own buffer does.
  template <class V, class Format>
  void print_rows(const SortedRows<V>& rows, Format&& format) {
    // More than a record holds besides its path, unless the path is escaped: a digest of 40
    // digits, its tag and separators, the directory under --absolute-path.
    const size_t row_extra = 64 + base_.size();
    constexpr size_t kRoundRows = size_t{64} << 10;
    const size_t least_parts = 2 * worker_pool().threads() + 1;
    std::vector<std::string>& texts = texts_;
    size_t left = 0;  // rows not yet printed
    for (size_t part = 0; part < rows.parts(); ++part) left += rows.part_size(part);
    for (size_t first = 0; first < rows.parts();) {
      // A round also takes what is left when that would be less than a round of its own.
      size_t count = 0, in_round = 0;
      for (; first + count < rows.parts() &&
             (count < least_parts || in_round < kRoundRows || left - in_round < kRoundRows);
           ++count) {
        in_round += rows.part_size(first + count);
      }
      left -= in_round;
      if (texts.size() < count) texts.resize(count);
      auto failure = for_each_piece_guarded(count, [&](size_t begin, size_t end, FirstError&) {
        for (size_t k = begin; k < end; ++k) {
          texts[k].clear();
          texts[k].reserve(rows.part_path_bytes(first + k) + rows.part_size(first + k) * row_extra);
          rows.for_each_in(first + k, [&](const Row<V>& row) { format(texts[k], row); });
        }
      });
      if (!failure.ok()) throw std::bad_alloc();
      for (size_t k = 0; k < count; ++k) out_.append(texts[k]);
      first += count;
    }
  }

  template <class V>
  void print_digests(const SortedRows<std::optional<V>>& rows) {
    if (invocation_.json) {
      std::string text = "{";
      rows.for_each([&](const Row<std::optional<V>>& row) {
        if (text.size() > 1) text.push_back(',');
        append_json_path(text, row.path);
        text.push_back(':');
        if (row.value) {
          text.push_back('"');
          append_digest(text, row.value);
          text.push_back('"');
        } else {
          text.append("null");
        }
      });
      text.append("}\n");
      out_.append(text);
      return;
    }
    constexpr bool xxh3 = std::is_same_v<V, uint64_t>;
    const std::string tag = std::string(tag_of(xxh3 ? DigestKind::Xxh3 : DigestKind::Git)) + " (";
    const bool tagged = invocation_.tag;
    print_rows(rows, [&](std::string& text, const Row<std::optional<V>>& row) {
      char buffer[40];
      std::string_view digest = digest_text(row.value, buffer);
      // Either "<digest>  <path>" or "<TAG> (<path>) = <digest>".
      char around[48];
      size_t size = 0;
      if (tagged) {
        std::memcpy(around, ") = ", 4);
        std::memcpy(around + 4, digest.data(), digest.size());
        size = 4 + digest.size();
        write_path_record(text, tag, row.path, std::string_view(around, size));
      } else {
        std::memcpy(around, digest.data(), digest.size());
        std::memcpy(around + digest.size(), "  ", 2);
        size = digest.size() + 2;
        write_path_record(text, std::string_view(around, size), row.path);
      }
    });
  }

  // The hints of hints.h for the walk's patterns, after `rows` were printed.
  template <class V>
  void hint(const SortedRows<V>& rows) {
    out_.flush();
    hint_patterns(patterns(), library_options(),
                  [&](const std::function<bool(std::string_view)>& p) {
                    return rows.any_of([&](const Row<V>& row) { return p(row.path); });
                  });
  }

  // Appends one record as write_record does, the path from the root under --absolute-path.
  // These run for every row on every pool thread: a path printed as it is is not copied, as the
  // allocator's few arenas would make the threads wait for each other.
  void write_path_record(std::string& text, std::string_view prefix, std::string_view path,
                         std::string_view suffix = {}) const {
    if (shown_as_is(path)) {
      write_record(text, framing_, prefix, path, suffix);
    } else {
      write_record(text, framing_, prefix, shown(path), suffix);
    }
  }
  void append_json_path(std::string& text, std::string_view path) const {
    if (shown_as_is(path)) {
      append_json_string(text, path);
    } else {
      append_json_string(text, shown(path));
    }
  }
  // Whether shown(path) is `path` itself.
  bool shown_as_is(std::string_view path) const {
#if defined(_WIN32)
    return path.find('\\') == std::string_view::npos && (base_.empty() || is_absolute_path(path));
#else
    return base_.empty() || is_absolute_path(path);
#endif
  }
  // `path` as printed: from the root under --absolute-path (the directory itself for the empty
  // path; a name given from the root, to hash or stat, is one already), and on Windows with "/"
  // between all its components, as the library's keys have: no name there holds a "\".
  std::string shown(std::string_view path) const {
    std::string text = base_.empty() || is_absolute_path(path) ? std::string(path)
                       : path.empty()                          ? root_
                                                               : base_ + std::string(path);
#if defined(_WIN32)
    std::replace(text.begin(), text.end(), '\\', '/');
#endif
    return text;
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
  DigestRule rule_;
  // --cache: opened by run() for the whole call; written by saver_ once the digests are in.
  std::unique_ptr<DigestCache> cache_;
  CacheSaver saver_;
  std::string root_, base_;  // --absolute-path: the directory, and it with a final "/"
  Output out_;
  Arenas arenas_;
  // What the walk's rows and their printed texts hold, like arenas_, is left for the process's
  // end to release: each of their blocks is a mapping of its own, and unmapping one while the
  // pool's and walkers' threads live interrupts every processor they ran on.
  std::vector<std::shared_ptr<const void>> kept_;
  std::vector<std::string> texts_;  // print_rows' texts

  template <class T>
  const T& kept(T&& value) {
    auto held = std::make_shared<const T>(std::move(value));
    kept_.push_back(held);
    return *held;
  }
};

// The directory to work in: --cwd as given, which must be a directory, or "." (the printed paths
// are relative either way, and every open below a relative root resolves fewer components than
// below the absolute working directory).
std::optional<std::string> working_directory(const Invocation& invocation) {
  if (!invocation.cwd) return std::string(".");
  auto status = stat_at(kWorkingDirectory, *invocation.cwd);
  int err = !status.ok() ? status.error : status.value->type == EntryType::Directory ? 0 : ENOTDIR;
  if (err != 0) {
    write_message("--cwd '" + *invocation.cwd + "': " + std::strerror(err));
    return std::nullopt;
  }
  return *invocation.cwd;
}

int run(int argc, char** argv) {
  Result<Invocation, UsageError> parsed = parse_arguments(argc, argv);
  if (!parsed.ok()) {
    write_message(parsed.error().message);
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
    if (out.error() == 0) return 0;
    write_message(std::string("cannot write the output: ") + std::strerror(out.error()));
    return 1;
  }
  std::optional<std::string> cwd = working_directory(invocation);
  if (!cwd) return 1;
  Job job(std::move(invocation), std::move(*cwd));
  if (!job.resolve_absolute()) return 1;
  int status = job.run();
  if (!job.finish()) return 1;
  // Everything the command built (the file set above all) is left for the process's end to
  // release; freeing it entry by entry would only delay the exit.
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace
}  // namespace treesum::cli

int main(int argc, char** argv) {
  treesum::limit_allocator_arenas();
  try {
    std::vector<std::string> arguments = treesum::program_arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return treesum::cli::run(static_cast<int>(arguments.size()), pointers.data());
  } catch (const std::bad_alloc&) {
    treesum::cli::write_message("out of memory");
  } catch (const std::exception& e) {
    treesum::cli::write_message(e.what());
  }
  return 1;
}
