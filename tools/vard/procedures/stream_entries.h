// vard's own front ends subscribe to the change stream in process, through
// the remote-call module's optional entries rpc_stream_open, _release and
// _close (varstore/companion.h gives their contract).  They are bound with
// the procedures (bind_procedures) and unbound with them; a module without
// them leaves them unbound, and a front end then has no change stream.
//
// The entries live in the module, which var_deinit unloads: a caller makes
// sure that no call of them runs from unbind_procedures on (the web face
// closes its gate first, see tools/vard/http/store_gate.h; the local
// transport and the bridge stop before it).
#ifndef VARSTORE_VARD_STREAM_ENTRIES_H
#define VARSTORE_VARD_STREAM_ENTRIES_H

#include "varstore/companion.h"

namespace varstore::vard {

struct StreamEntries {
  rpc_stream_open_fn open = nullptr;
  rpc_stream_release_fn release = nullptr;
  rpc_stream_close_fn close = nullptr;
  // Optional beside them: the shared view's segments (rpc_view_segment).
  rpc_view_segment_fn view_segment = nullptr;
  // Optional: the stream pumped from a writer's thread (rpc_stream_pump).
  rpc_stream_pump_fn pump = nullptr;
  bool bound() const { return open != nullptr && release != nullptr && close != nullptr; }
};

// The entries while bound (all three, or none: nullptr).
const StreamEntries *stream_entries();

// A copy of the bound entries; none bound (bound() false) before
// bind_procedures or when the module lacks any of them.
inline StreamEntries find_stream_entries() {
  const StreamEntries *entries = stream_entries();
  return entries != nullptr ? *entries : StreamEntries{};
}

// For bind_procedures and unbind_procedures: binds the entries of the
// module handle given, or unbinds them (nullptr).
void bind_stream_entries(void *module);

}  // namespace varstore::vard

#endif
