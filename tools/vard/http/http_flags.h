// The command-line flags of vard's web face.
#ifndef VARSTORE_HTTP_HTTP_FLAGS_H
#define VARSTORE_HTTP_HTTP_FLAGS_H

#include <CLI/CLI.hpp>

#include "http_options.h"

namespace varstore::vard::http {

// Adds --http, --http-write, --http-token-file, --http-host, --http-cert,
// --http-key and --metrics-values to the app, filling `options`.
void add_http_flags(CLI::App &app, HttpOptions &options);

}  // namespace varstore::vard::http

#endif
