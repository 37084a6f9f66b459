/*
 * Looks up the module's stream entries by name and publishes them to other threads through one
 * atomic pointer, set only when open, release and close were all found.
 */
#include "stream_entries.h"

#include <dlfcn.h>

#include <atomic>

namespace varstore::vard {

namespace {

StreamEntries found;
std::atomic<const StreamEntries *> bound{nullptr};

}  // namespace

const StreamEntries *stream_entries() {
  return bound.load(std::memory_order_acquire);
}

void bind_stream_entries(void *module) {
  // Withdrawn before `found` is rewritten, so a caller asking during the lookups gets null, not a
  // half-filled table.
  bound.store(nullptr, std::memory_order_release);
  if (module == nullptr) return;
  found.open = reinterpret_cast<rpc_stream_open_fn>(dlsym(module, "rpc_stream_open"));
  found.release = reinterpret_cast<rpc_stream_release_fn>(dlsym(module, "rpc_stream_release"));
  found.close = reinterpret_cast<rpc_stream_close_fn>(dlsym(module, "rpc_stream_close"));
  found.pump = reinterpret_cast<rpc_stream_pump_fn>(dlsym(module, "rpc_stream_pump"));
  found.view_segment = reinterpret_cast<rpc_view_segment_fn>(dlsym(module, "rpc_view_segment"));
  if (found.bound()) {
    bound.store(&found, std::memory_order_release);
  }
}

}  // namespace varstore::vard
