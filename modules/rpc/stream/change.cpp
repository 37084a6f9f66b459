#include "stream/change.h"

namespace varstore::rpc {

namespace {

const char *text(const char *s) {
  return s != nullptr ? s : "";
}

}  // namespace

void Change::assign(const var_change &c) {
  seq = c.seq;
  version = c.version;
  time_ns = c.time_ns;
  skipped = c.skipped;
  kind = c.kind;
  id = c.id;
  type = c.type;
  persist = c.persist;
  name.assign(text(c.name));
  value.assign(text(c.value));
  if (c.kind == VAR_CHANGE_DEFINE || c.kind == VAR_CHANGE_CURRENT) {
    desc.assign(text(c.desc));
    initval.assign(text(c.initval));
  } else {
    desc.clear();
    initval.clear();
  }
}

}  // namespace varstore::rpc
