// The native side of treesum/promises: the internal export "promises", an object with
//   start(texts, options, kind) -> task   decodes like the synchronous export (nothing runs yet)
//   run(task, wake)                        starts the work; `wake()` is called when step has work
//   step(task) -> 0 | 1 | 2                Waiting, More, Finished (see StepState)
//   finish(task) -> result                 the finished object, array or null
//   cancel(task)                           asks the work to stop
// where `kind` numbers the five exports (see Kind) and `task` is an external owning a Task.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/digest_cache.h"
#include "common/first_error.h"
#include "common/utf8.h"
#include "glob/walk.h"
#include "hasher/pool.h"
#include "lib/decode.h"
#include "lib/encode.h"
#include "lib/encode_batch.h"
#include "lib/register.h"
#include "phase/digests.h"
#include "phase/path_key.h"
#include "phase/stat.h"
#include "promises/task.h"

namespace treesum {
namespace {

// How long one step may hold the JavaScript thread, plus one batch of entries: a millisecond
// leaves room within a turn for the collections that fall in it.
constexpr auto kSlice = std::chrono::milliseconds(1);

// An array of the walker paths, as `glob` returns it.
struct ListShape {
  using Entry = std::string;

  static AddonResult<napi_value> create(napi_env env) {
    napi_value array = nullptr;
    NAPI_TRY(napi_create_array(env, &array), "Failed to create napi Array");
    return array;
  }

  static AddonResult<Unit> put(napi_env env, napi_value array, std::vector<Entry>& batch,
                               size_t begin, size_t end, size_t& count) {
    TRY(set_text_elements(env, array, batch.data() + begin, end - begin, count));
    count += end - begin;
    return Unit{};
  }
};

// An object from path key to value, as the hashing exports and `stat` return it.
template <class V, AddonResult<napi_value> (*encode_value)(napi_env, V)>
struct MapShape {
  using Entry = std::pair<std::string, V>;

  static AddonResult<napi_value> create(napi_env env) { return create_object(env); }

  static AddonResult<Unit> put(napi_env env, napi_value object, std::vector<Entry>& batch,
                               size_t begin, size_t end, size_t& count) {
    auto next = [&batch, i = begin]() mutable { return std::move(batch[i++]); };
    TRY(define_entries(env, object, end - begin, next, encode_value));
    count += end - begin;
    return Unit{};
  }
};

using StatShape = MapShape<FileStat, encode_file_stat>;

// A task whose work publishes batches of `Shape::Entry`, encoded `kEncodeBatch` at a time.
template <class Shape>
class StreamTask final : public Task {
 public:
  using Entry = typename Shape::Entry;
  using Work = std::function<Status(const StopRequest& stop, StreamTask& task)>;

  explicit StreamTask(Work work) : work_(std::move(work)) {}
  ~StreamTask() override { shut_down(); }

  // Any thread: hands `batch` to the JavaScript thread, leaving it empty. Out of memory, it
  // throws, and the phase (or the work thread) makes that the call's error.
  void publish(std::vector<Entry>& batch) {
    if (batch.empty()) return;
    bool wake;
    {
      std::lock_guard lock(mutex_);
      published_.push_back(std::move(batch));
      wake = published();
    }
    batch.clear();
    if (wake) wake_javascript();
  }

 protected:
  Status work(const StopRequest& stop) override { return work_(stop, *this); }

  void take_published() override {
    for (auto& batch : published_) taken_.push_back(std::move(batch));
    published_.clear();
  }

  AddonResult<bool> encode_taken(napi_env env, napi_value target,
                                 Clock::time_point deadline) override {
    while (!taken_.empty()) {
      HandleScope scope(env);
      std::vector<Entry>& batch = taken_.front();
      size_t end = std::min(batch.size(), offset_ + kEncodeBatch);
      TRY(Shape::put(env, target, batch, offset_, end, count_));
      offset_ = end;
      if (offset_ == batch.size()) {
        taken_.pop_front();
        offset_ = 0;
      }
      if (Clock::now() >= deadline) break;
    }
    return taken_.empty();
  }

  void drop_entries() override {
    taken_.clear();
    offset_ = 0;
    std::lock_guard lock(mutex_);
    published_.clear();
  }

  AddonResult<napi_value> create_target(napi_env env) override { return Shape::create(env); }

 private:
  Work work_;
  std::vector<std::vector<Entry>> published_;  // guarded by mutex_
  // The JavaScript thread's own: batches taken, how far into the first, entries encoded.
  std::deque<std::vector<Entry>> taken_;
  size_t offset_ = 0;
  size_t count_ = 0;
};

// A task whose work packs every digest (digests.h) and hands them over once; its object is then
// built as the synchronous exports build theirs (DigestObjectBuilder), a slice of entries in
// each step, on the JavaScript thread.
template <class V>
class PackedTask final : public Task {
 public:
  using Work = std::function<Status(const PhaseControl& control, PackedTask& task)>;

  explicit PackedTask(Work work) : work_(std::move(work)) {}
  ~PackedTask() override { shut_down(); }

  // Work thread, once: hands every digest to the JavaScript thread.
  void publish(PackedDigests<V> packed) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      published_.emplace(std::move(packed));
      wake = published();
    }
    if (wake) wake_javascript();
  }

 protected:
  Status work(const StopRequest& stop) override {
    PhaseControl control;
    control.stop = &stop;
    control.priority = Priority::Background;
    return work_(control, *this);
  }

  void take_published() override {
    // Built across turns of the event loop: tenured digests (see DigestStrings).
    if (published_) {
      builder_.emplace(*std::exchange(published_, std::nullopt), DigestStrings::Tenured);
    }
  }

  AddonResult<bool> encode_taken(napi_env env, napi_value target,
                                 Clock::time_point deadline) override {
    if (!builder_) return true;
    TRY_ASSIGN(bool built, builder_->build(env, target, deadline));
    if (!built) return false;
    TRY(builder_->finish(env, target));
    builder_.reset();
    return true;
  }

  void drop_entries() override {
    builder_.reset();
    std::lock_guard lock(mutex_);
    published_.reset();
  }

  AddonResult<napi_value> create_target(napi_env env) override { return create_digest_object(env); }

 private:
  Work work_;
  std::optional<PackedDigests<V>> published_;      // guarded by mutex_
  std::optional<DigestObjectBuilder<V>> builder_;  // the JavaScript thread's own
};

// The consumer of `glob`'s phase, on the walker threads: the walker paths go to the JavaScript
// thread, as texts, a batch at a time as each thread gathers them, so that the array is built
// while the walk goes on.
class PathPublisher {
 public:
  PathPublisher(StreamTask<ListShape>& task, std::string_view cwd) : task_(task), root_(cwd) {}

  void begin(size_t lanes) { lanes_ = std::vector<Lane>(lanes); }
  void put(size_t lane, const PhaseFile& file, NoValue&&) {
    std::vector<std::string>& texts = lanes_[lane].texts;
    std::string path;
    root_.join(file.path, path);
    texts.push_back(to_text_lossy(std::move(path)));
    // Small enough that the first paths arrive early, large enough that handing them over
    // costs little beside finding them.
    if (texts.size() >= 1024) task_.publish(texts);
  }
  void end_lane(size_t lane) { task_.publish(lanes_[lane].texts); }

 private:
  struct alignas(64) Lane {
    std::vector<std::string> texts;
  };
  StreamTask<ListShape>& task_;
  const CwdPrefix root_;
  std::vector<Lane> lanes_;
};

// The five exports, numbered as promises.js numbers them.
enum class Kind : int32_t { Glob = 0, HashGlobXxhash = 1, HashGlobGit = 2, Hash = 3, Stat = 4 };

// Writes the digest cache (nullable) of a call whose digests are all in: a failed write is the
// call's warning, and the call stands.
Status saved_cache(Task& task, DigestCache* cache) {
  if (auto warning = save_call_cache(cache)) task.set_warning(std::move(*warning));
  return ok_status();
}

// The work of a hashing export: its pool size, its digest cache (written once every digest is
// in, while the object is built), `pack(options, rule, cache, control)`.
template <class V, class Pack>
std::unique_ptr<Task> packed_task(HashGlobOptions options, Pack pack) {
  return std::make_unique<PackedTask<V>>(
      [options = std::move(options), pack = std::move(pack)](
          const PhaseControl& control, PackedTask<V>& task) mutable -> Status {
        request_pool_size(options.concurrency, Priority::Background);
        auto cache = open_call_cache(options.cache, options.cwd);
        TRY_ASSIGN(
            PackedDigests<V> packed,
            pack(options, DigestRule{.follow_links = options.follow_links}, cache.get(), control));
        // The object is built while this thread writes the cache.
        task.publish(std::move(packed));
        return saved_cache(task, cache.get());
      });
}

std::unique_ptr<Task> make_task(Kind kind, std::vector<std::string> texts,
                                HashGlobOptions options) {
  switch (kind) {
    case Kind::Glob:
      return std::make_unique<StreamTask<ListShape>>(
          [patterns = std::move(texts), options = std::move(options)](
              const StopRequest& stop, StreamTask<ListShape>& task) mutable -> Status {
            PathPublisher publisher(task, options.cwd);
            PhaseControl control;
            control.stop = &stop;
            control.priority = Priority::Background;
            control.on_walkers = true;
            return run_phase<NoValue>(walk_source(std::move(patterns), options), listed_only,
                                      publisher, control);
          });
    case Kind::HashGlobXxhash:
      return packed_task<uint64_t>(
          std::move(options),
          [patterns = std::move(texts)](const HashGlobOptions& call, DigestRule rule,
                                        DigestCache* cache, const PhaseControl& control) mutable {
            return pack_glob_xxh3(std::move(patterns), call, rule, cache, control);
          });
    case Kind::HashGlobGit:
      return packed_task<GitDigest>(
          std::move(options),
          [patterns = std::move(texts)](const HashGlobOptions& call, DigestRule rule,
                                        DigestCache* cache, const PhaseControl& control) mutable {
            return pack_glob_git(std::move(patterns), call, rule, cache, control);
          });
    case Kind::Hash:
      return packed_task<GitDigest>(
          std::move(options),
          [names = std::move(texts)](const HashGlobOptions& call, DigestRule rule,
                                     DigestCache* cache, const PhaseControl& control) mutable {
            std::vector<std::string> paths = full_paths(call.cwd, std::move(names));
            return pack_paths_git(paths, call.cwd, rule, cache, control);
          });
    case Kind::Stat:
      return std::make_unique<StreamTask<StatShape>>(
          [names = std::move(texts), options = std::move(options)](
              const StopRequest& stop, StreamTask<StatShape>& task) mutable -> Status {
            std::vector<std::string> paths = full_paths(options.cwd, std::move(names));
            return stream_stat_paths(
                paths, options.cwd, [&](auto& batch) { task.publish(batch); }, stop);
          });
  }
  return nullptr;
}

AddonResult<Task*> task_of(napi_env env, napi_value value) {
  void* data = nullptr;
  NAPI_TRY(napi_get_value_external(env, value, &data), "Expected a task");
  return static_cast<Task*>(data);
}

AddonResult<napi_value> start(napi_env env, napi_callback_info info) {
  TRY_ASSIGN(auto argv, callback_arguments<3>(env, info));
  // The same decoding as the synchronous exports, in the same order, on this thread.
  TRY_ASSIGN(std::vector<std::string> texts, decode_text_list(env, argv[0]));
  TRY_ASSIGN(std::optional<PartialHashGlobOptions> partial, decode_options(env, argv[1]));
  HashGlobOptions options = resolve_options(std::move(partial));
  int32_t number = -1;
  NAPI_TRY(napi_get_value_int32(env, argv[2], &number), "Expected an export number");
  if (number < 0 || number > static_cast<int32_t>(Kind::Stat)) {
    return AddonError(ErrorStatus::InvalidArg, "Expected an export number");
  }
  std::unique_ptr<Task> task =
      make_task(static_cast<Kind>(number), std::move(texts), std::move(options));
  napi_value external = nullptr;
  NAPI_TRY(
      napi_create_external(
          env, task.get(), [](napi_env, void* data, void*) { delete static_cast<Task*>(data); },
          nullptr, &external),
      "");
  task.release();
  return external;
}

AddonResult<napi_value> run(napi_env env, napi_callback_info info) {
  TRY_ASSIGN(auto argv, callback_arguments<2>(env, info));
  TRY_ASSIGN(Task * task, task_of(env, argv[0]));
  TRY(task->start(env, argv[1]));
  return encode_undefined(env);
}

AddonResult<napi_value> step(napi_env env, napi_callback_info info) {
  TRY_ASSIGN(auto argv, callback_arguments<1>(env, info));
  TRY_ASSIGN(Task * task, task_of(env, argv[0]));
  TRY_ASSIGN(StepState state, task->step(env, Clock::now() + kSlice));
  napi_value value = nullptr;
  NAPI_TRY(napi_create_int32(env, static_cast<int32_t>(state), &value), "");
  return value;
}

AddonResult<napi_value> finish(napi_env env, napi_callback_info info) {
  TRY_ASSIGN(auto argv, callback_arguments<1>(env, info));
  TRY_ASSIGN(Task * task, task_of(env, argv[0]));
  return task->finish(env);
}

AddonResult<napi_value> cancel(napi_env env, napi_callback_info info) {
  TRY_ASSIGN(auto argv, callback_arguments<1>(env, info));
  TRY_ASSIGN(Task * task, task_of(env, argv[0]));
  task->cancel();
  return encode_undefined(env);
}

template <AddonResult<napi_value> (*entry)(napi_env, napi_callback_info)>
napi_value callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&] { return entry(env, info); });
}

AddonResult<napi_value> create_promises_entry(napi_env env) {
  napi_value object = nullptr;
  NAPI_TRY(napi_create_object(env, &object), "");
  const napi_property_descriptor methods[] = {
      {"start", nullptr, callback<start>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"run", nullptr, callback<run>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"step", nullptr, callback<step>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"finish", nullptr, callback<finish>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"cancel", nullptr, callback<cancel>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  NAPI_TRY(napi_define_properties(env, object, 5, methods), "Failed to register `promises`");
  return object;
}

const ExportRegistrar kPromises("promises", create_promises_entry, ExportKind::Internal);

}  // namespace
}  // namespace treesum
