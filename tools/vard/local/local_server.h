// vard's local endpoint: a unix stream socket beside the ZeroMQ endpoints,
// served by a few event loops that each answer the connections they took on
// their own thread (no hand-off for a call), through the one procedure layer.
//
// Peers are let in by their kernel credentials (local_options.h: the
// server's own user, users and groups let in); refused peers are closed at
// once.  The ZeroMQ server's limits hold: at most max_connections at a time
// (more are closed as they come), a request begun must be whole within the
// handshake time, and when the requests and replies kept for every client
// together pass the reply budget, a connection holding more than its share
// is closed.
//
// vard's stop: store_stopping() before var_deinit closes the socket to new
// peers and every connection without a subscription, and no request is
// read or answered from then on; subscribers are kept so that the store's
// last changes and "stopped" reach them, and the destructor, after
// var_deinit, sends those out (a subscriber gets a little time to read them)
// before it closes them.
#ifndef VARSTORE_VARD_LOCAL_SERVER_H
#define VARSTORE_VARD_LOCAL_SERVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "local_options.h"
#include "platform/unix_socket.h"

namespace varstore::vard::local {

class LocalLoop;

// What the loops of one endpoint share.
struct SharedState {
  PeerRule peers;
  PeerRule view_peers;
  LocalLimits limits;
  std::atomic<int> connections{0};
  std::atomic<std::int64_t> kept_bytes{0};  // requests and replies kept
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> refused_reported{0};
};

class LocalServer {
 public:
  // Listens and starts the loops; nullptr with *error.
  static std::unique_ptr<LocalServer> start(const LocalOptions &options, std::string *error);
  ~LocalServer();  // stops the loops, closes every connection, removes the socket file
  LocalServer(const LocalServer &) = delete;
  LocalServer &operator=(const LocalServer &) = delete;

  const std::string &path() const { return listening_.path; }
  // Returns once no loop calls the store or the stream's entries again.
  void store_stopping();

 private:
  LocalServer() = default;

  platform::ListeningSocket listening_;
  SharedState shared_;
  std::vector<std::unique_ptr<LocalLoop>> loops_;
};

}  // namespace varstore::vard::local

#endif
