// The command-line flags of vard's web face.
#ifndef VARSTORE_HTTP_HTTP_FLAGS_H
#define VARSTORE_HTTP_HTTP_FLAGS_H

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "http_options.h"
#include "listen_address.h"

namespace varstore::vard::http {

// Adds --http, --http-write, --http-token-file, --http-host, --http-cert,
// --http-key and --metrics-values to the app, filling `options`.
void add_http_flags(CLI::App &app, HttpOptions &options);

// The address --http names once the flags are checked together (a literal
// address and a port, TLS given whole, TLS beyond loopback); nullopt with
// *error for flags that do not fit.  Reads no file.
std::optional<ListenAddress> checked_listen_address(const HttpOptions &options, std::string *error);

// Reads every file the web face's flags name (TLS certificate and key, the
// token file); false with *error naming the file and what is wrong.
bool check_http_files(const HttpOptions &options, std::string *error);

}  // namespace varstore::vard::http

#endif
