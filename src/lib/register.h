// The process-wide export table and the module entry that registers it in every environment.
#pragma once

#include <node_api.h>

#include "lib/error.h"

namespace treesum {

// Creates one export's JavaScript function in `env`.
using CreateCallback = AddonResult<napi_value> (*)(napi_env env);

// Whether an export is one of the module's public functions, or an entry point of the package's
// own JavaScript layers, set as a non-enumerable property that Object.keys does not list.
enum class ExportKind { Public, Internal };

// Appends (name, create, kind) to the export table when constructed. Define one static instance
// per export at namespace scope: load-time construction fills the table in definition order.
struct ExportRegistrar {
  ExportRegistrar(const char* name, CreateCallback create, ExportKind kind = ExportKind::Public);
};

}  // namespace treesum

// The module entry: registers every table entry on `exports` and returns `exports`. The add-on's
// only exported symbol (a DLL exports what is marked for export; elsewhere the rest is hidden).
#if defined(_WIN32)
#define TREESUM_MODULE_ENTRY __declspec(dllexport)
#else
#define TREESUM_MODULE_ENTRY __attribute__((visibility("default")))
#endif
extern "C" TREESUM_MODULE_ENTRY napi_value napi_register_module_v1(napi_env env,
                                                                   napi_value exports);
