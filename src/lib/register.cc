/*
 * Collects exports while the binary loads and installs them on the `exports` object of each
 * environment that loads the module. Registrars append to one process-wide table; the module entry
 * walks it under the mutex, creating fresh functions for its own `env`.
 */
#include "lib/register.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace treesum {
namespace {

struct ExportEntry {
  std::string name;
  CreateCallback create;
  ExportKind kind;
};

// The export table: filled by load-time constructors, read (never emptied) by every module
// entry. `mutex` guards `entries` and the two registration flags.
struct ExportTable {
  std::mutex mutex;
  std::condition_variable first_registered;
  bool first_started = false;
  bool first_finished = false;
  std::vector<ExportEntry> entries;
};

// Built on first use, so a registrar in another source file can run before this file's own statics
// are initialised.
ExportTable& export_table() {
  static ExportTable table;
  return table;
}

void register_entries(napi_env env, napi_value exports, const std::vector<ExportEntry>& entries) {
  for (const ExportEntry& entry : entries) {
    auto function = entry.create(env);
    if (!function.ok()) {
      // One failed entry does not end the loop. If a later call fails only because this exception
      // is pending, its PendingException status makes throw_error do nothing, and the first error
      // stands.
      throw_error(env, std::move(function).error());
      continue;
    }
    napi_status status;
    if (entry.kind == ExportKind::Public) {
      status = napi_set_named_property(env, exports, entry.name.c_str(), function.value());
    } else {
      // napi_default leaves the property non-enumerable, read-only and non-configurable.
      napi_property_descriptor internal = {
          entry.name.c_str(), nullptr,      nullptr, nullptr, nullptr,
          function.value(),   napi_default, nullptr};
      status = napi_define_properties(env, exports, 1, &internal);
    }
    if (status != napi_ok) {
      throw_error(env, call_error(status, "Failed to register export `" + entry.name + "`"));
    }
  }
}

}  // namespace

ExportRegistrar::ExportRegistrar(const char* name, CreateCallback create, ExportKind kind) {
  ExportTable& table = export_table();
  std::lock_guard lock(table.mutex);
  table.entries.push_back(ExportEntry{name, create, kind});
}

}  // namespace treesum

napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace treesum;
  ExportTable& table = export_table();
  std::unique_lock lock(table.mutex);
  // A later environment (a worker) waits until the first registration has finished.
  table.first_registered.wait(lock, [&] { return !table.first_started || table.first_finished; });
  bool first = !table.first_started;
  table.first_started = true;
  // The mutex stays held here, so a create callback must not construct an ExportRegistrar or enter
  // this function again.
  register_entries(env, exports, table.entries);
  if (first) {
    table.first_finished = true;
    table.first_registered.notify_all();
  }
  return exports;
}
