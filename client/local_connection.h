// A connection to a server's local endpoint (unix://PATH): the wire
// protocol's frames behind the local framing's length prefix
// (common/local_frames.h), many requests written in one system call and many
// replies read in one.  The connection stays open between calls.
//
// A local endpoint that the client found by the default rule (not one it
// was given) must be served by this very user: the kernel's credentials of
// the server are checked on every connect, and another user's server is
// refused (VARC_ERR_NOT_PRIVATE), never silently used nor passed over.
#ifndef VARSTORE_CLIENT_LOCAL_CONNECTION_H
#define VARSTORE_CLIENT_LOCAL_CONNECTION_H

#include <string>
#include <string_view>

#include "common/busy_wait.h"
#include "transport.h"

namespace varstore::client {

// What a client says of a local server's `refused` message with `reason`.
std::string refusal_text(const std::string &endpoint, std::string_view reason);

class LocalConnection final : public Transport {
 public:
  // endpoint is "unix://PATH"; own_user_only checks the server's uid.
  LocalConnection(std::string endpoint, int timeout_ms, bool own_user_only);
  ~LocalConnection() override;

  int check() override;
  int call_many(const MessageList &requests, std::size_t window, MessageList &replies) override;
  int fail(int code, std::string message) override;

 private:
  int connect_now(long long deadline);
  void disconnect();
  // Closes every whole reply read into replies; false for one too large.
  static bool take_replies(MessageList &replies);
  // Whether the first message waiting (read into replies) is the server's
  // refusal of this connection; refusal() reports it.
  bool refused_before_close(MessageList &replies);
  int refusal(MessageList &replies);

  std::string path_;
  bool own_user_only_;
  int fd_ = -1;
  int receive_timeout_ms_ = -1;  // as set on fd_
  bool answered_ = false;        // a reply came on this connection
  common::BusyWait busy_wait_;
};

}  // namespace varstore::client

#endif
