// Counts the module's calls by procedure and status, with a duration
// histogram, for rpc_call_stats.  Recording takes one uncontended lock and
// allocates only for the first call of a procedure and status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace varstore::rpc {

using CallClock = std::chrono::steady_clock;

// Makes the table now.  The module calls it before it starts a server, so
// that the table is destroyed after the server (statics go in the reverse
// order of their making) and no serving thread records into a table gone.
void open_call_stats();

void record_call(std::string_view procedure, std::int32_t status, CallClock::duration took);

}  // namespace varstore::rpc
