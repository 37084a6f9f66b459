// Counts the module's calls by procedure and status, with a duration
// histogram, for rpc_call_stats.  Recording takes no lock and allocates
// nothing: a few relaxed atomic additions (the first call of a procedure and
// status takes a lock once to add its slot).
#ifndef VARSTORE_RPC_CALL_RECORDING_H
#define VARSTORE_RPC_CALL_RECORDING_H

#include <chrono>
#include <cstdint>
#include <string_view>

namespace varstore::rpc {

using CallClock = std::chrono::steady_clock;

void record_call(std::string_view procedure, std::int32_t status, CallClock::duration took);

// Makes the figures' table.  The module's state calls it while it is being
// made, so that the table outlives the state (statics go in the reverse of
// the order in which they were made), and the server thread, which the state
// stops, never records into a table already gone.
void prepare_call_stats();

}  // namespace varstore::rpc

#endif
