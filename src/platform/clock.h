// Clocks of the system services layer.
#ifndef VARSTORE_PLATFORM_CLOCK_H
#define VARSTORE_PLATFORM_CLOCK_H

#include <cstdint>

namespace varstore::platform {

// Wall-clock time in nanoseconds since the epoch.  A system call on some
// machines (tens of nanoseconds): kept off the hot paths.
int64_t wall_clock_ns();

// A 64-bit number that differs between calls and between processes, for
// telling one run of the store from another; never 0.
uint64_t fresh_run_id();

}  // namespace varstore::platform

#endif
