// Reading one variable of the in-process store for the change sources.
#pragma once

#include <cstdint>
#include <string>

#include "change_source.hpp"

namespace vard::nats {

// Wall-clock time in nanoseconds since the epoch.
int64_t now_ns();

// The variable's state now (removed set when there is none), numbered seq.
VariableState read_variable(const std::string &name, uint64_t seq);

// A removal of the variable, numbered seq.
VariableState gone_variable(const std::string &name, uint64_t seq);

}  // namespace vard::nats
