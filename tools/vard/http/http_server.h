// vard's web face: a civetweb server with the live page (/), the JSON API
// (/api/v1/...) and Prometheus metrics (/metrics).  Every request must name
// the bound address in its Host header; writes need --http-write and the
// token.  Binding beyond loopback needs TLS.
#ifndef VARSTORE_HTTP_HTTP_SERVER_H
#define VARSTORE_HTTP_HTTP_SERVER_H

#include <memory>
#include <string>

#include "http_options.h"
#include "web_stats.h"

namespace varstore::vard::http {

class HttpServer {
 public:
  // Starts serving; nullptr with *error when it cannot (bad address, no TLS
  // beyond loopback, port taken, token file, CURVE on the remote-call
  // endpoint).  `variable_file` places the token file beside it.  The store
  // is read in this process and through its change stream, whose endpoint
  // the environment names.
  static std::unique_ptr<HttpServer> start(const HttpOptions &options,
                                           const std::string &variable_file, SaveStats &saves,
                                           std::string *error);
  ~HttpServer();  // stops serving: ends the event streams and waits for every request

  // The URL to open (with the token in its fragment when writes are on).
  const std::string &url() const { return url_; }

  struct State;

 private:
  HttpServer() = default;
  std::unique_ptr<State> state_;
  std::string url_;
};

}  // namespace varstore::vard::http

#endif
