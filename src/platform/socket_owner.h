// Which user owns the other end of a tcp connection on this machine: a
// client on loopback is a process of some local user, and the kernel knows
// whose socket it is.  Lets a server keep local users apart where the
// address alone cannot (every local user may connect from any 127.x
// address).
#ifndef VARSTORE_PLATFORM_SOCKET_OWNER_H
#define VARSTORE_PLATFORM_SOCKET_OWNER_H

#include <sys/types.h>

#include <optional>

namespace varstore::platform {

// The user id of the socket at the other end of the connected tcp socket
// fd, asked of the kernel's socket diagnostics; nullopt when the kernel does
// not tell (the peer is on another machine, or its socket went meanwhile).
std::optional<uid_t> tcp_peer_owner(int fd);

}  // namespace varstore::platform

#endif
