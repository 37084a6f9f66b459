// How many connections a server holds at most for a soft descriptor limit:
// the number wanted, but never more than a share of the limit, keeping a
// reserve for files, the transport's own descriptors and connections
// accepted before they are closed again.  Every endpoint of a server applies
// the same rule.
#ifndef VARSTORE_COMMON_CONNECTION_CAP_H
#define VARSTORE_COMMON_CONNECTION_CAP_H

#include <algorithm>

namespace varstore::common {

inline int connection_cap_for(long descriptor_limit, int wanted) {
  const long reserve = std::max<long>(64, descriptor_limit / 4);
  const long room = std::max<long>(1, descriptor_limit - reserve);
  return static_cast<int>(std::min<long>(wanted, room));
}

}  // namespace varstore::common

#endif
