// Whether a tcp address can still be listened on, asked before a server
// commits to a start that would fail on it later.
#ifndef VARSTORE_PLATFORM_PORT_PROBE_H
#define VARSTORE_PLATFORM_PORT_PROBE_H

#include <string>

namespace varstore::platform {

// Binds a socket to host:port (a numeric IPv4 or IPv6 address) and lets it
// go again: true when that worked, false with the system's reason.  Port 0
// (any free port) is always free.  Another process may still take the port
// in between: the caller's real bind must handle that too.
bool tcp_port_is_free(const std::string &host, int port, bool ipv6, std::string *reason);

}  // namespace varstore::platform

#endif
