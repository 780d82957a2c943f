// The process-wide export table and the module entry that registers it in every environment.
#pragma once

#include <node_api.h>

#include "lib/error.h"

namespace treesum {

// Creates one export's JavaScript function in `env`.
using CreateCallback = AddonResult<napi_value> (*)(napi_env env);

// Appends (name, create) to the export table when constructed. Define one static instance per
// export at namespace scope: load-time construction fills the table in definition order.
struct ExportRegistrar {
  ExportRegistrar(const char* name, CreateCallback create);
};

}  // namespace treesum

// The module entry: registers every table entry on `exports` and returns `exports`.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports);
