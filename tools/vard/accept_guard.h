// vard's own accept and accept4, which every library in the process calls
// instead of the C library's (an executable's definitions come first).
//
// ZeroMQ aborts the process when accept on an ipc endpoint finds no
// descriptor left.  Here such an accept takes the connection with one spare
// descriptor kept for it, closes it at once (the peer sees the refusal) and
// answers "nothing to accept", which ZeroMQ takes calmly.  Together with the
// server's connection cap this keeps a flood of connections from ending vard.
#ifndef VARSTORE_VARD_ACCEPT_GUARD_H
#define VARSTORE_VARD_ACCEPT_GUARD_H

namespace varstore::vard {

// Looks up the C library's accept4 and opens the spare descriptor; call once
// at start, before any thread.
void keep_accept_spare();

}  // namespace varstore::vard

#endif
