// The ZeroMQ context shared by every client of the process (made by the
// first client that opens and ended when the last one closes), and what the
// client's sockets share: their clock and how they close.
#ifndef VARSTORE_CLIENT_CONTEXT_H
#define VARSTORE_CLIENT_CONTEXT_H

namespace varstore::client {

void *acquire_context();
void release_context();

// Milliseconds of the steady clock, for the client's deadlines.
long long now_ms();

// Closes a socket without waiting for what it still holds (linger 0) and
// forgets it; nothing for a null socket.
void close_socket(void *&socket);

}  // namespace varstore::client

#endif
