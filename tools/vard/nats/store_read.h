// Reading one variable of the in-process store, for a remote set's revision
// and the removals the comparison of bucket and store finds.
#ifndef VARSTORE_NATS_STORE_READ_H
#define VARSTORE_NATS_STORE_READ_H

#include <cstdint>
#include <string>

#include "change_stream.h"

namespace varstore::vard::nats {

// Wall-clock time in nanoseconds since the epoch.
int64_t now_ns();

// The variable's state now (removed set when there is none), numbered seq.
VariableState read_variable(const std::string &name, uint64_t seq);

// A removal of the variable, numbered seq.
VariableState gone_variable(const std::string &name, uint64_t seq);

}  // namespace varstore::vard::nats

#endif
