// An HTTP/1.1 server on Boost.Beast, plain or over TLS (OpenSSL), that
// hands every request to one handler as an Exchange.  A few I/O threads
// accept, shake hands, read requests and write replies, each under a time
// limit.  A request that answers with one reply is handled on the I/O
// thread that read it (no hand-off); one that streams (it holds its thread
// for as long as the stream lasts) runs on a pool with a thread for every
// connection that may be served at once.  Beyond the connection limit the
// server stops accepting until a connection closes; beyond the limit for one
// peer, the peer's new connections are closed as they come.
#ifndef VARSTORE_HTTP_WEB_SERVER_H
#define VARSTORE_HTTP_WEB_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exchange.h"
#include "tls_files.h"

namespace varstore::vard::http {

struct ServerLimits {
  std::size_t head_bytes = 16 * 1024;  // request line and headers
  std::size_t body_bytes = 16 * 1024;
  // From the first byte of a request (or the connection, TLS handshake
  // included) to its last: a slow client is cut off after it.
  std::chrono::milliseconds request_time{10000};
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds idle_time{5000};
  // How long one write may wait for a client that does not read.
  std::chrono::milliseconds write_time{10000};
  int connections = 80;  // served at once; also the stream threads
  // Connections of one peer (IP address) served at once; one more is closed
  // at once, so that one peer cannot hold every connection.
  int connections_per_peer = 20;
  int io_threads = 8;
};

using Handler = std::function<void(Exchange &)>;
// Whether a request's handler streams (Exchange::open_stream), told from its
// request line and headers.
using StreamTest = std::function<bool(const Exchange &)>;

class WebServer {
 public:
  // Binds `address` (a literal IP address) and `port` (0: any free one);
  // nullptr with *error when it cannot (address taken, TLS material refused
  // by OpenSSL).  With `tls`, only TLS 1.2 and newer.
  static std::unique_ptr<WebServer> listen(const std::string &address, int port,
                                           const std::optional<TlsMaterial> &tls,
                                           const ServerLimits &limits, std::string *error);
  // Starts taking connections, each request handed to `handler`; once only.
  // A handler that streams must be told apart by `streams`: one that writes
  // a stream on an I/O thread is refused (open_stream returns false).
  void serve(Handler handler, StreamTest streams);
  // Stops: no new connection, every open one closed, every handler waited for.
  ~WebServer();

  int port() const;

  struct Core;

 private:
  WebServer() = default;
  std::shared_ptr<Core> core_;
};

}  // namespace varstore::vard::http

#endif
