// Binding of the companion modules: the settings, trace and remote-call
// modules, each optional.  The slots are process-wide, as the modules are:
// the dynamic loader keeps one copy of each module per process.  Binding and
// release run on the thread that starts or stops the library; every other
// thread only reads slots.
#ifndef VARSTORE_COMPANION_MODULES_H
#define VARSTORE_COMPANION_MODULES_H

#include <atomic>
#include <cstdint>

#include "varstore/companion.h"

// One slot per entry that the library calls; empty (nullptr) until its
// module is bound, and again after release.  Users read a slot once, test it
// and call through what they read.
struct CompanionTable {
  std::atomic<settings_get_fn> settings_get{nullptr};
  std::atomic<settings_set_fn> settings_set{nullptr};
  std::atomic<trace_write_fn> trace_write{nullptr};
  std::atomic<trace_enabled_fn> trace_enabled{nullptr};
  std::atomic<rpc_register_fn> rpc_register{nullptr};
  std::atomic<rpc_push_params_fn> rpc_push_params{nullptr};
  std::atomic<rpc_pop_params_fn> rpc_pop_params{nullptr};
  std::atomic<rpc_push_strings_fn> rpc_push_strings{nullptr};
  std::atomic<rpc_pop_strings_fn> rpc_pop_strings{nullptr};
  std::atomic<rpc_hold_fn> rpc_hold{nullptr};        // optional
  std::atomic<rpc_changes_fn> rpc_changes{nullptr};  // optional
  std::atomic<rpc_view_fn> rpc_view{nullptr};        // optional
};

extern CompanionTable companion_table;
inline CompanionTable &companions() {
  return companion_table;
}

// Reads a slot.
template <typename Fn>
inline Fn slot(const std::atomic<Fn> &s) {
  return s.load(std::memory_order_acquire);
}

// Module handles: -1 while a module is not loaded.
struct ModuleHandles {
  int32_t settings = -1;
  int32_t trace = -1;
  int32_t rpc = -1;
};
const ModuleHandles &module_handles();

// Each loads its module unless it is loaded already, and binds its entries.
void bind_trace_module();
void bind_settings_module();
void bind_rpc_module();

// Unloads the remote-call module (which stops its server and waits for the
// calls in flight) and empties its slots.
void release_rpc_module();
// Unloads the settings, then the trace module (the remote-call module too,
// should it still be loaded), and empties every slot.
void release_modules();

// Stores the variable file's location as the setting "var"/"path": the
// result of settings_set, or VAR_ERR_UNAVAILABLE without one.
int32_t set_path_setting(const char *path);

#endif
