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
#include <string>
#include <string_view>

#include "transport.h"
#include "wire.h"

namespace varstore::client {

struct CurveSettings {
  bool enabled = false;
  std::string server_public;  // z85, 40 characters
  std::string client_public;
  std::string client_secret;
};

class Connection final : public Transport {
 public:
  Connection(std::string endpoint, int timeout_ms, CurveSettings curve);
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() override;

  // Opens the sockets once, to find out early whether ZeroMQ takes the
  // endpoint.
  int check() override;
  int call_many(const MessageList &requests, std::size_t window, MessageList &replies) override;
  int fail(int code, std::string message) override;

 private:
  enum class Event { kNone, kReady, kRefused, kHandshakeFailed, kDisconnected };

  int open_sockets();
  void close_sockets();
  // Reads every pending monitor event; returns the most telling one.
  Event drain_monitor(Event while_waiting_for);
  int prepare();
  int failure_while_connecting();
  // VAR_OK, or VARC_ERR_TIMEOUT when the socket takes no more for now.
  int send(std::string_view request);
  // Takes every whole reply waiting on the socket.
  int take_replies(MessageList &replies, std::size_t expected);

  CurveSettings curve_;
  void *context_ = nullptr;
  void *socket_ = nullptr;
  void *monitor_ = nullptr;
  bool ready_ = false;
};

}  // namespace varstore::client

#endif
