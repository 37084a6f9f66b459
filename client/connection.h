// One DEALER connection to a server, with a monitor that tells a refused or
// broken connection from a slow server.  Requests may be pipelined: many
// are sent before their replies come, and the server answers them in
// order.  Every exchange is bounded by the timeout; after any failure the
// sockets are closed, so that the next exchange starts on a fresh
// connection and a late reply is never read as the answer to another
// request.
#ifndef VARSTORE_CLIENT_CONNECTION_H
#define VARSTORE_CLIENT_CONNECTION_H

#include <cstddef>
#include <span>
#include <string>

#include "wire.h"

namespace varstore::client {

struct CurveSettings {
  bool enabled = false;
  std::string server_public;  // z85, 40 characters
  std::string client_public;
  std::string client_secret;
};

class Connection {
 public:
  Connection(std::string endpoint, int timeout_ms, CurveSettings curve);
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection();

  // Opens the sockets once, to find out early whether ZeroMQ takes the
  // endpoint.  VAR_OK, VARC_ERR_ENDPOINT, VARC_ERR_NOT_PRIVATE or
  // VARC_ERR_SYSTEM.
  int check();

  // Sends the request and waits for the whole reply.  VAR_OK with `reply`
  // holding every frame, or a VARC_ERR_* code with the reason in error().
  int call(const Frames &request, Frames &reply);

  // Sends the requests in order with at most `window` (>= 1) of them
  // unanswered at any time, and collects their replies in order, all
  // within one timeout.  VAR_OK when every reply came; otherwise a
  // VARC_ERR_* code, and `replies` holds the replies that came before the
  // failure (the first replies.size() requests were answered).
  int call_many(std::span<const Frames> requests, std::size_t window, std::vector<Frames> &replies);

  const std::string &endpoint() const { return endpoint_; }
  // Connects only while this folder is private (client/folder_guard.h);
  // "" checks nothing.
  void guard_folder(std::string folder) { guarded_folder_ = std::move(folder); }
  const std::string &error() const { return error_; }
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  // For failures found above this layer (a malformed reply).
  int fail(int code, std::string message);

 private:
  enum class Event { kNone, kReady, kRefused, kHandshakeFailed, kDisconnected };

  int open_sockets();
  void close_sockets();
  // Reads every pending monitor event; returns the most telling one.
  Event drain_monitor(Event while_waiting_for);
  int prepare();
  int failure_while_connecting();
  // VAR_OK, or VARC_ERR_TIMEOUT when the socket takes no more for now.
  int send(const Frames &request);
  // Takes every whole reply waiting on the socket.
  int take_replies(std::vector<Frames> &replies, std::size_t expected);

  std::string endpoint_;
  std::string guarded_folder_;
  int timeout_ms_;
  CurveSettings curve_;
  void *context_ = nullptr;
  void *socket_ = nullptr;
  void *monitor_ = nullptr;
  bool ready_ = false;
  std::string error_;
};

}  // namespace varstore::client

#endif
