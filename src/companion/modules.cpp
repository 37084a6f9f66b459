#include "companion/modules.h"

#include "common/variable_file.h"
#include "platform/module.h"
#include "varstore/varstore.h"

CompanionTable companion_table;

namespace {

CompanionTable &table = companion_table;
ModuleHandles handles;

template <typename Fn>
void bind(std::atomic<Fn> &s, int32_t module, const char *name) {
  s.store(reinterpret_cast<Fn>(varstore::platform::module_symbol(module, name)),
          std::memory_order_release);
}

template <typename Fn>
void empty(std::atomic<Fn> &s) {
  s.store(nullptr, std::memory_order_release);
}

void release(int32_t &handle) {
  if (handle != -1) varstore::platform::module_free(handle);
  handle = -1;
}

}  // namespace

const ModuleHandles &module_handles() {
  return handles;
}

void bind_trace_module() {
  if (handles.trace != -1) return;
  handles.trace = varstore::platform::module_load(VARSTORE_TRACE_MODULE);
  if (handles.trace == -1) return;
  // trace_enabled is looked up before trace_write, so that trace_write never
  // runs without the filter its module offers.
  bind(table.trace_enabled, handles.trace, "trace_enabled");
  bind(table.trace_write, handles.trace, "trace_write");
}

void bind_settings_module() {
  if (handles.settings != -1) return;
  handles.settings = varstore::platform::module_load(VARSTORE_SETTINGS_MODULE);
  if (handles.settings == -1) return;
  bind(table.settings_get, handles.settings, "settings_get");
  bind(table.settings_set, handles.settings, "settings_set");
}

void bind_rpc_module() {
  if (handles.rpc != -1) return;
  handles.rpc = varstore::platform::module_load(VARSTORE_RPC_MODULE);
  if (handles.rpc == -1) return;
  bind(table.rpc_register, handles.rpc, "rpc_register");
  bind(table.rpc_push_params, handles.rpc, "rpc_push_params");
  bind(table.rpc_pop_params, handles.rpc, "rpc_pop_params");
  bind(table.rpc_push_strings, handles.rpc, "rpc_push_strings");
  bind(table.rpc_pop_strings, handles.rpc, "rpc_pop_strings");
  bind(table.rpc_hold, handles.rpc, "rpc_hold");
  bind(table.rpc_changes, handles.rpc, "rpc_changes");
  bind(table.rpc_view, handles.rpc, "rpc_view");
}

void release_rpc_module() {
  // The optional slots are emptied first: nothing hands the module a hold or
  // a feed while it goes.
  empty(table.rpc_hold);
  empty(table.rpc_changes);
  empty(table.rpc_view);
  release(handles.rpc);
  empty(table.rpc_register);
  empty(table.rpc_push_params);
  empty(table.rpc_pop_params);
  empty(table.rpc_push_strings);
  empty(table.rpc_pop_strings);
}

void release_modules() {
  release(handles.settings);
  empty(table.settings_get);
  empty(table.settings_set);
  // The trace slots are emptied before the module goes, so that no line is
  // handed to a module being unloaded.
  empty(table.trace_write);
  empty(table.trace_enabled);
  release(handles.trace);
  release_rpc_module();
}

int32_t set_path_setting(const char *path) {
  settings_set_fn set = slot(table.settings_set);
  if (set == nullptr) return VAR_ERR_UNAVAILABLE;
  return set(varstore::common::kVariableFileSection, varstore::common::kVariableFileKey, path);
}
