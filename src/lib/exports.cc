// The five exports: each decodes its two arguments, hands plain data to the work below the
// boundary, and encodes what comes back. Beside them the internal `isTreesumError`, which
// index.js and promises.js export.
#include <string>
#include <vector>

#include "cache/digest_cache.h"
#include "glob/walk.h"
#include "hasher/pool.h"
#include "lib/decode.h"
#include "lib/encode.h"
#include "lib/register.h"
#include "phase/digests.h"
#include "phase/path_key.h"
#include "phase/stat.h"

namespace treesum {
namespace {

using Work = AddonResult<napi_value> (*)(napi_env env, std::vector<std::string> texts,
                                         HashGlobOptions options);

// The common shape of every export callback: two arguments, the text list, the options, the
// work, the encoded result; the first failure is thrown.
AddonResult<napi_value> run_export(napi_env env, napi_callback_info info, Work work) {
  TRY_ASSIGN(auto argv, callback_arguments<2>(env, info));
  TRY_ASSIGN(std::vector<std::string> texts, decode_text_list(env, argv[0]));
  TRY_ASSIGN(std::optional<PartialHashGlobOptions> partial, decode_options(env, argv[1]));
  return work(env, std::move(texts), resolve_options(std::move(partial)));
}

template <Work work>
napi_value export_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&] { return run_export(env, info, work); });
}

DigestRule rule_of(const HashGlobOptions& options) {
  return DigestRule{.follow_links = options.follow_links};
}

// The result of a hashing export that used `cache`: once every digest is in, the cache is
// written on a thread of its own while the result is built; a failed write is a process
// warning, and the result stands.
template <class Packed>
AddonResult<napi_value> encode_digests(napi_env env, Packed digests, DigestCache* cache) {
  CacheSaver saver;
  saver.start(cache);
  TRY_ASSIGN(napi_value result, encode_packed(env, std::move(digests)));
  if (auto warning = saver.finish()) emit_warning(env, *warning, kCacheWarning);
  return result;
}

// The files the patterns select; `null` in `*none` (and no files) when they yield no pattern set.
AddonResult<std::unique_ptr<FileSet>> discover(napi_env env, std::vector<std::string> patterns,
                                               const HashGlobOptions& options, napi_value* none) {
  auto files = find_matching_files(std::move(patterns), options);
  if (files.ok()) return std::move(files).value();
  if (files.error().code != ErrorCode::NoPatternSet) return std::move(files).error();
  TRY_ASSIGN(*none, encode_null(env));
  return std::unique_ptr<FileSet>();
}

AddonResult<napi_value> glob_work(napi_env env, std::vector<std::string> patterns,
                                  HashGlobOptions options) {
  napi_value none = nullptr;
  TRY_ASSIGN(std::unique_ptr<FileSet> files, discover(env, std::move(patterns), options, &none));
  if (!files) return none;
  return encode_file_set(env, *files);
}

// The result of a glob hashing export: `null` when the patterns yield no pattern set.
template <class Packed>
AddonResult<napi_value> encode_glob_digests(napi_env env, Result<Packed> digests,
                                            DigestCache* cache) {
  if (!digests.ok() && digests.error().code == ErrorCode::NoPatternSet) return encode_null(env);
  if (!digests.ok()) return std::move(digests).error();
  return encode_digests(env, std::move(digests).value(), cache);
}

AddonResult<napi_value> hash_glob_xxhash_work(napi_env env, std::vector<std::string> patterns,
                                              HashGlobOptions options) {
  request_pool_size(options.concurrency);
  auto cache = open_call_cache(options.cache, options.cwd);
  return encode_glob_digests(
      env, pack_glob_xxh3(std::move(patterns), options, rule_of(options), cache.get()),
      cache.get());
}

AddonResult<napi_value> hash_glob_git_work(napi_env env, std::vector<std::string> patterns,
                                           HashGlobOptions options) {
  request_pool_size(options.concurrency);
  auto cache = open_call_cache(options.cache, options.cwd);
  return encode_glob_digests(
      env, pack_glob_git(std::move(patterns), options, rule_of(options), cache.get()), cache.get());
}

AddonResult<napi_value> hash_work(napi_env env, std::vector<std::string> names,
                                  HashGlobOptions options) {
  request_pool_size(options.concurrency);
  auto cache = open_call_cache(options.cache, options.cwd);
  std::vector<std::string> paths = full_paths(options.cwd, std::move(names));
  TRY_ASSIGN(auto digests, pack_paths_git(paths, options.cwd, rule_of(options), cache.get()));
  return encode_digests(env, std::move(digests), cache.get());
}

AddonResult<napi_value> stat_work(napi_env env, std::vector<std::string> names,
                                  HashGlobOptions options) {
  std::vector<std::string> paths = full_paths(options.cwd, std::move(names));
  TRY_ASSIGN(auto stats, stat_paths(paths, options.cwd));
  return encode_map(env, std::move(stats), encode_file_stat);
}

template <Work work>
AddonResult<napi_value> create_export(napi_env env, const char* js_name, const char* name) {
  napi_value function = nullptr;
  NAPI_TRY(napi_create_function(env, js_name, std::char_traits<char>::length(js_name),
                                export_callback<work>, nullptr, &function),
           std::string("Failed to register function `") + name + "`");
  return function;
}

// The export table, in its order.
const ExportRegistrar kHashGlobXxhash("hashGlobXxhash", [](napi_env env) {
  return create_export<hash_glob_xxhash_work>(env, "hashGlobXxhash", "hash_glob_xxhash");
});
const ExportRegistrar kHashGlobGit("hashGlobGit", [](napi_env env) {
  return create_export<hash_glob_git_work>(env, "hashGlobGit", "hash_glob_git");
});
const ExportRegistrar kHash("hash", [](napi_env env) {
  return create_export<hash_work>(env, "hash", "hash");
});
const ExportRegistrar kGlob("glob", [](napi_env env) {
  return create_export<glob_work>(env, "glob", "glob");
});
const ExportRegistrar kStat("stat", [](napi_env env) {
  return create_export<stat_work>(env, "stat", "stat");
});

// isTreesumError(value): whether `value` is an error the library threw or rejected with itself.
napi_value is_treesum_error_callback(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> AddonResult<napi_value> {
    TRY_ASSIGN(auto argv, callback_arguments<1>(env, info));
    napi_value answer = nullptr;
    NAPI_TRY(napi_get_boolean(env, is_addon_error(env, argv[0]), &answer),
             "Failed to create a boolean");
    return answer;
  });
}

const ExportRegistrar kIsTreesumError(
    "isTreesumError",
    [](napi_env env) -> AddonResult<napi_value> {
      napi_value function = nullptr;
      NAPI_TRY(napi_create_function(env, "isTreesumError", NAPI_AUTO_LENGTH,
                                    is_treesum_error_callback, nullptr, &function),
               "Failed to register function `is_treesum_error`");
      return function;
    },
    ExportKind::Internal);

}  // namespace
}  // namespace treesum
