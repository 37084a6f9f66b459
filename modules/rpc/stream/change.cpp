/*
 * Copies a feed's change into a reusable Change; desc and initval are cleared for kinds other than
 * define and current, so no text from an earlier use remains.
 */
#include "stream/change.h"

namespace varstore::rpc {

void Change::assign(const var_change &c) {
  seq = c.seq;
  version = c.version;
  time_ns = c.time_ns;
  skipped = c.skipped;
  kind = c.kind;
  id = c.id;
  type = c.type;
  persist = c.persist;
  name.assign(or_empty(c.name));
  value.assign(or_empty(c.value));
  if (c.kind == VAR_CHANGE_DEFINE || c.kind == VAR_CHANGE_CURRENT) {
    desc.assign(or_empty(c.desc));
    initval.assign(or_empty(c.initval));
  } else {
    desc.clear();
    initval.clear();
  }
}

}  // namespace varstore::rpc
