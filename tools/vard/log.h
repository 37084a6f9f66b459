// vard's own messages: one line each on standard error, which the service
// manager's journal takes in, in the form of the library's trace records
// (local time to the millisecond first), with a level word:
//   2024-05-01 12:34:56.789 vard: info: serving 3 variables of ...
//   2024-05-01 12:34:56.789 vard: error: cannot save ...
#ifndef VARSTORE_VARD_LOG_H
#define VARSTORE_VARD_LOG_H

#include <string>

namespace varstore::vard {

void log_info(const std::string &message);
void log_warning(const std::string &message);
void log_error(const std::string &message);

}  // namespace varstore::vard

#endif
