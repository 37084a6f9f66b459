// vard's life once its flags are read: start, load, serve, save, stop.
#pragma once

#include "options.hpp"

namespace vard {

// Returns the exit status: 0 after a clean stop, 1 for a failure.
int run_daemon(const Options &options);

}  // namespace vard
