// What every connection of a client does, whatever carries it (ZeroMQ in
// connection.h, the local unix socket in local_connection.h): one exchange
// or many pipelined, each bounded by the timeout.  Requests of one
// connection are answered in order.  After any failure the connection is
// closed, so that the next exchange starts afresh and a late reply is never
// read as the answer to another request.
#ifndef VARSTORE_CLIENT_TRANSPORT_H
#define VARSTORE_CLIENT_TRANSPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "wire.h"

namespace varstore::client {

class Transport {
 public:
  virtual ~Transport() = default;

  // Finds out early whether the endpoint is usable (without connecting).
  // VAR_OK, VARC_ERR_ENDPOINT, VARC_ERR_NOT_PRIVATE or VARC_ERR_SYSTEM.
  virtual int check() = 0;

  // Sends the requests in order with at most `window` (>= 1) of them
  // unanswered at any time, and collects their replies in order (packed as
  // the requests are), all within one timeout.  VAR_OK when every reply
  // came; otherwise a VARC_ERR_* code, and `replies` holds the replies that
  // came before the failure (the first replies.size() requests were
  // answered).
  virtual int call_many(const MessageList &requests, std::size_t window, MessageList &replies) = 0;

  // For failures found above this layer (a malformed reply): closes the
  // connection and keeps the reason.
  virtual int fail(int code, std::string message) = 0;

  const std::string &endpoint() const { return endpoint_; }
  const std::string &error() const { return error_; }
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  // Connects only while this folder is private (client/folder_guard.h);
  // "" checks nothing.
  void guard_folder(std::string folder) { guarded_folder_ = std::move(folder); }

 protected:
  Transport(std::string endpoint, int timeout_ms)
      : endpoint_(std::move(endpoint)), timeout_ms_(timeout_ms) {}

  std::string endpoint_;
  std::string guarded_folder_;
  int timeout_ms_;
  std::string error_;
};

}  // namespace varstore::client

#endif
