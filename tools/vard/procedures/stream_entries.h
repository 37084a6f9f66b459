// The remote-call module's entries for subscribers of the change stream in
// vard's own process (varstore/companion.h: rpc_stream_open, _release,
// _close), found in the module the library loaded.
//
// bind_stream_entries() after var_init, unbind before var_deinit; every
// subscription is closed before the unbind.
#ifndef VARSTORE_VARD_STREAM_ENTRIES_H
#define VARSTORE_VARD_STREAM_ENTRIES_H

#include "varstore/companion.h"

namespace varstore::vard {

struct StreamEntries {
  rpc_stream_open_fn open = nullptr;
  rpc_stream_release_fn release = nullptr;
  rpc_stream_close_fn close = nullptr;
  bool bound() const { return open != nullptr && release != nullptr && close != nullptr; }
};

// The entries of the loaded module; none bound when it lacks any of them.
StreamEntries find_stream_entries();

}  // namespace varstore::vard

#endif
