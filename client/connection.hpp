// One REQ connection to a server, with a monitor that tells a refused or
// broken connection from a slow server.  Every call is bounded by the
// timeout; after any failure the sockets are closed, so that the next call
// starts on a fresh connection and a late reply is never read as the answer
// to another request.
#pragma once

#include <string>

#include "wire.hpp"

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
  // endpoint.  VAR_OK, VARC_ERR_ENDPOINT or VARC_ERR_SYSTEM.
  int check();

  // Sends the request and waits for the whole reply.  VAR_OK with `reply`
  // holding every frame, or a VARC_ERR_* code with the reason in error().
  int call(const Frames &request, Frames &reply);

  const std::string &endpoint() const { return endpoint_; }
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
  int wait_until_writable(long long deadline_ms);
  int send(const Frames &request);
  int receive(Frames &reply, long long deadline_ms);

  std::string endpoint_;
  int timeout_ms_;
  CurveSettings curve_;
  void *context_ = nullptr;
  void *socket_ = nullptr;
  void *monitor_ = nullptr;
  bool ready_ = false;
  std::string error_;
};

}  // namespace varstore::client
