// What vard's local endpoint serves on and whom it lets in.
#ifndef VARSTORE_VARD_LOCAL_OPTIONS_H
#define VARSTORE_VARD_LOCAL_OPTIONS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace varstore::vard::local {

// Loops that serve the endpoint unless told otherwise: each answers the
// connections it took on its own thread.
inline constexpr int kDefaultLoops = 2;
inline constexpr int kMaxLoops = 64;

// Who may connect besides the server's own user.
struct PeerRule {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  bool open_to_others() const { return !users.empty() || !groups.empty(); }
};

// The limits of the ZeroMQ server, with its settings and defaults.
struct LocalLimits {
  int max_connections = 1024;
  int handshake_ms = 5000;               // a message begun must be whole within this
  std::size_t reply_budget = 64u << 20;  // bytes of replies kept for all clients
};

struct LocalOptions {
  std::string path;  // the socket file; "" serves no local endpoint
  PeerRule peers;
  PeerRule view_peers;  // who may have the shared view besides the server's own user
  int loops = kDefaultLoops;
  LocalLimits limits;
};

}  // namespace varstore::vard::local

#endif
