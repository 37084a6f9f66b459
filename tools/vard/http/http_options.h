// Options of vard's web face (--http and the flags beside it).
#ifndef VARSTORE_HTTP_HTTP_OPTIONS_H
#define VARSTORE_HTTP_HTTP_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

namespace varstore::vard::http {

struct HttpOptions {
  // "[ADDR:]PORT" to serve on; empty: no web face.  ADDR defaults to 127.0.0.1.
  std::string listen;
  // Value writes through PUT /api/v1/vars/NAME (always with the token).
  bool write = false;
  // A file holding the write token; without it vard makes one at start.
  std::optional<std::string> token_file;
  // Reads of the API and /metrics need a token (the read token or the write
  // token); from this file, else vard makes one at start.
  bool read_token = false;
  std::optional<std::string> read_token_file;
  // Host header values accepted besides the bound address (no DNS rebinding).
  std::vector<std::string> hosts;
  // TLS: certificate and key files (PEM); needed to serve beyond loopback.
  std::optional<std::string> cert;
  std::optional<std::string> key;
  // Which numeric variables /metrics exports as gauges: "all" or name prefixes.
  std::vector<std::string> metrics_values;
};

}  // namespace varstore::vard::http

#endif
