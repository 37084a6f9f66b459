// Clocks of the system services layer.
#ifndef VARSTORE_PLATFORM_CLOCK_H
#define VARSTORE_PLATFORM_CLOCK_H

#include <cstdint>
#include <string>

namespace varstore::platform {

// Wall-clock time in nanoseconds since the epoch.  A system call on some
// machines (tens of nanoseconds): kept off the hot paths.
int64_t wall_clock_ns();

// The local time of a wall-clock instant (nanoseconds since the epoch; 0
// or less: now) to the millisecond, "YYYY-MM-DD HH:MM:SS.mmm", as the trace
// module stamps its records and vard and varctl stamp their lines.
std::string local_time_text(int64_t ns = 0);

// A 64-bit number that differs between calls and between processes, for
// telling one run of the store from another; never 0.
uint64_t fresh_run_id();

}  // namespace varstore::platform

#endif
