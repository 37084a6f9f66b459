// vard's life once its flags are read: start, load, serve, save, stop.
#ifndef VARSTORE_VARD_DAEMON_H
#define VARSTORE_VARD_DAEMON_H

#include "options.h"

namespace varstore::vard {

// Returns the exit status: 0 after a clean stop, 1 for a failure.
int run_daemon(const Options &options);

}  // namespace varstore::vard

#endif
