#include "stream_entries.h"

#include <dlfcn.h>

namespace varstore::vard {

StreamEntries find_stream_entries() {
  StreamEntries entries;
  // As for rpc_call: the module the library holds, the reference given back.
  void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) return entries;
  entries.open = reinterpret_cast<rpc_stream_open_fn>(dlsym(module, "rpc_stream_open"));
  entries.release = reinterpret_cast<rpc_stream_release_fn>(dlsym(module, "rpc_stream_release"));
  entries.close = reinterpret_cast<rpc_stream_close_fn>(dlsym(module, "rpc_stream_close"));
  dlclose(module);
  if (!entries.bound()) entries = StreamEntries{};
  return entries;
}

}  // namespace varstore::vard
