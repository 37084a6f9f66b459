#include "server_state.h"

#include <dlfcn.h>

#include "varstore/companion.h"

namespace varstore::vard {

ServerState query_server_state() {
  ServerState state;
  // RTLD_NOLOAD: the module the library loaded by this name, or nothing.
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) {
    state.kind = ServerState::Kind::kNoModule;
    return state;
  }
  auto query = reinterpret_cast<rpc_server_state_fn>(dlsym(module, "rpc_server_state"));
  if (query != nullptr) {
    char text[1024];
    const int rc = query(text, sizeof(text));
    state.detail = text;
    state.kind = rc > 0   ? ServerState::Kind::kServing
                 : rc < 0 ? ServerState::Kind::kFailed
                          : ServerState::Kind::kNotStarted;
  }
  dlclose(module);
  return state;
}

bool hold_remote_calls(bool hold) {
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) return false;
  auto entry = reinterpret_cast<rpc_hold_fn>(dlsym(module, "rpc_hold"));
  if (entry != nullptr) entry(hold ? 1 : 0);
  dlclose(module);
  return entry != nullptr;
}

}  // namespace varstore::vard
