// wait NAME EXPECTED (and waitd ID EXPECTED): waits on the change stream
// until the variable holds EXPECTED, then flips it with wait_int_var; when
// another caller flipped it first, waits again.
#ifndef VARSTORE_VARCTL_WAIT_COMMAND_H
#define VARSTORE_VARCTL_WAIT_COMMAND_H

#include <cstdint>
#include <string>

#include "context.h"

namespace varstore::varctl {

struct WaitTarget {
  std::string name;
  std::int32_t id = 0;
  bool by_id = false;

  std::string text() const { return by_id ? std::to_string(id) : name; }
};

// timeout_seconds 0: no limit.  On timeout: exit 1 with what the variable
// holds ("gave up after 1 s: ready is 0, not 7").
int wait_on_events(Context &context, const WaitTarget &target, std::int32_t expected,
                   double timeout_seconds, const std::string &events_endpoint);

}  // namespace varstore::varctl

#endif
