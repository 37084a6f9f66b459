// A change as the stream engine keeps it: copied out of the feed's
// var_change, whose texts live only during the call that hands them.
#ifndef VARSTORE_RPC_CHANGE_H
#define VARSTORE_RPC_CHANGE_H

#include <cstdint>
#include <string>

#include "varstore/companion.h"

namespace varstore::rpc {

// A feed's text, "" for a NULL one.
inline const char *or_empty(const char *text) {
  return text != nullptr ? text : "";
}

// A change copied out of the feed; its strings keep their capacity when the
// same Change is reused, so steady traffic allocates nothing.
struct Change {
  std::uint64_t seq = 0;
  std::uint64_t version = 0;
  std::int64_t time_ns = 0;
  std::uint32_t skipped = 0;
  std::int32_t kind = 0;
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::int32_t persist = 0;
  std::string name, value, desc, initval;

  void assign(const var_change &c);
};

}  // namespace varstore::rpc

#endif
