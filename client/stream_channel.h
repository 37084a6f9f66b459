// How a subscription reaches the change stream: a channel carries its
// messages both ways and tells it of its connection.  Two carry it: a
// ZeroMQ DEALER to the events endpoint (which reconnects by itself) and a
// connection to the local endpoint (unix://PATH, which the channel makes
// again after a break).  The subscription's logic (client/subscription.h)
// is the same over both.
#ifndef VARSTORE_CLIENT_STREAM_CHANNEL_H
#define VARSTORE_CLIENT_STREAM_CHANNEL_H

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"

namespace varstore::client {

class StreamChannel {
 public:
  enum class News {
    kNone,
    kConnected,     // a connection is made: the server on it knows nothing of us yet
    kDisconnected,  // the connection broke (`reason` says how)
    kRetried,       // no server took the connection yet
    kRefused,       // the server refused the connection (`reason` says why); it is tried again
    kNotPrivate,    // the server may not be trusted (`reason`): nothing more is tried
  };

  virtual ~StreamChannel() = default;

  // Starts connecting; VAR_OK or a VARC_ERR_* code with the reason in `error`.
  virtual int open(std::string &error) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // Sends one message now; false when there is no connection to take it.
  virtual bool send(std::initializer_list<std::string_view> frames,
                    const std::vector<std::string> &more = {}) = 0;
  // Reads one whole message into frames if one is there.
  virtual bool receive(std::vector<std::string> &frames) = 0;
  // The next news of the connection, with its reason.
  virtual News news(std::string &reason) = 0;
  // Waits at most wait_ms for a message or news.
  virtual void wait(long long wait_ms) = 0;
};

// endpoint: the events endpoint (ZeroMQ) or unix://PATH.  guarded_folder
// (client/folder_guard.h; "" checks nothing) is checked at every
// connection; own_user_only: a local server must run as this user.
std::unique_ptr<StreamChannel> make_stream_channel(const std::string &endpoint, int timeout_ms,
                                                   CurveSettings curve, std::string guarded_folder,
                                                   bool own_user_only);

}  // namespace varstore::client

#endif
