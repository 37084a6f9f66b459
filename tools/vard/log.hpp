// vard's own messages: one line each on standard error, which the service
// manager's journal takes in.
#pragma once

#include <string>

namespace vard {

void log_info(const std::string &message);
void log_error(const std::string &message);

}  // namespace vard
