// vard's web face: a server on Boost.Beast with the live page (/), the JSON API
// (/api/v1/...) and Prometheus metrics (/metrics).  Every request must name
// the bound address in its Host header; writes need --http-write and the
// token; with --http-read-token reads of the API and /metrics need a token
// too.  Binding beyond loopback needs TLS.
#ifndef VARSTORE_HTTP_HTTP_SERVER_H
#define VARSTORE_HTTP_HTTP_SERVER_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_options.h"
#include "web_stats.h"

namespace varstore::vard::http {

class HttpServer {
 public:
  // Starts serving; nullptr with *error when it cannot (bad address, no TLS
  // beyond loopback, port taken, token file).  `variable_file` places the
  // token file beside it.  The store is read in this process: through the
  // procedures (rpc_call) and, for event streams, as subscribers of the
  // remote-call module's change stream in process, whatever its endpoints
  // and their security.
  static std::unique_ptr<HttpServer> start(const HttpOptions &options,
                                           const std::string &variable_file, SaveStats &saves,
                                           std::string *error);
  // Before the store stops (var_deinit): waits for the requests that call
  // the store and answers later ones 503; the event streams stay open to
  // send what the store still says, "stopped" at last.
  void store_stopping();
  ~HttpServer();  // stops serving: ends the event streams and waits for every request

  // The URL to open, without a token.
  const std::string &url() const { return url_; }
  // What vard prints on standard output: the URL, when `terminal` with the
  // token made at this start in its fragment (the write token, else the read
  // token), else followed by where each token made is stored (a service's
  // standard output goes to the system journal, which must never hold one).
  std::string announcement(bool terminal) const;
  // True when every local user may read every variable (no read token).
  bool reads_open() const { return reads_open_; }

  struct State;

 private:
  HttpServer() = default;
  std::unique_ptr<State> state_;
  std::string url_;
  std::string token_fragment_;  // "#token=...", or "" when no token was made
  std::vector<std::pair<std::string, std::string>> token_files_;  // what, where
  bool reads_open_ = true;
};

}  // namespace varstore::vard::http

#endif
