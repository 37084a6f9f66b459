// The command-line flags of vard's web face.
#pragma once

#include <CLI/CLI.hpp>

#include "http_options.hpp"

namespace vard::http {

// Adds --http, --http-write, --http-token-file, --http-host, --http-cert,
// --http-key and --metrics-values to the app, filling `options`.
void add_http_flags(CLI::App &app, HttpOptions &options);

}  // namespace vard::http
