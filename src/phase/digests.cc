#include "phase/digests.h"

#include "glob/walk.h"

namespace treesum {
namespace {

template <class Value>
Result<std::optional<std::optional<Value>>> found(FileResult<Value> outcome) {
  if (!outcome.ok()) return std::move(outcome).error();
  return std::optional<std::optional<Value>>(std::move(outcome).value());
}

PhaseControl background(const StopRequest& stop) {
  PhaseControl control;
  control.stop = &stop;
  control.priority = Priority::Background;
  return control;
}

template <class Value, class Work>
Result<bool> stream(const auto& source, Work work,
                    const DeliverBatch<std::optional<Value>>& deliver, const StopRequest& stop) {
  ResultStream<std::optional<Value>> consumer(deliver);
  return run_phase<std::optional<Value>>(source, work, consumer, background(stop));
}

}  // namespace

Result<std::optional<std::optional<uint64_t>>> xxh3_of(const PhaseFile& file) {
  return found(file_xxh3_digest(file.where));
}

Result<std::optional<std::optional<GitDigest>>> git_id_of(const PhaseFile& file) {
  return found(file_git_digest(file.where));
}

Result<std::optional<DigestMap<uint64_t>>> hash_glob_xxh3(std::vector<std::string> globs,
                                                          const HashGlobOptions& options) {
  return collect_phase<std::optional<uint64_t>>(walk_source(std::move(globs), options), xxh3_of);
}

Result<std::optional<DigestMap<GitDigest>>> hash_glob_git(std::vector<std::string> globs,
                                                          const HashGlobOptions& options) {
  return collect_phase<std::optional<GitDigest>>(walk_source(std::move(globs), options), git_id_of);
}

Result<DigestMap<GitDigest>> hash_paths_git(const std::vector<std::string>& full_paths,
                                            const std::string& cwd) {
  return collect_phase<std::optional<GitDigest>>(ListSource{full_paths, cwd}, git_id_of);
}

Result<DigestMap<uint64_t>> hash_paths_xxh3(const std::vector<std::string>& full_paths,
                                            const std::string& cwd) {
  return collect_phase<std::optional<uint64_t>>(ListSource{full_paths, cwd}, xxh3_of);
}

Result<bool> stream_glob_xxh3(std::vector<std::string> globs, const HashGlobOptions& options,
                              const DeliverBatch<std::optional<uint64_t>>& deliver,
                              const StopRequest& stop) {
  return stream<uint64_t>(walk_source(std::move(globs), options), xxh3_of, deliver, stop);
}

Result<bool> stream_glob_git(std::vector<std::string> globs, const HashGlobOptions& options,
                             const DeliverBatch<std::optional<GitDigest>>& deliver,
                             const StopRequest& stop) {
  return stream<GitDigest>(walk_source(std::move(globs), options), git_id_of, deliver, stop);
}

Result<Unit> stream_paths_git(const std::vector<std::string>& full_paths, const std::string& cwd,
                              const DeliverBatch<std::optional<GitDigest>>& deliver,
                              const StopRequest& stop) {
  ResultStream<std::optional<GitDigest>> consumer(deliver);
  return run_phase<std::optional<GitDigest>>(ListSource{full_paths, cwd}, git_id_of, consumer,
                                             background(stop));
}

}  // namespace treesum
