/*
 * Builds the VariableState records that change sources report, either from the store's present
 * value or as a plain removal. The caller picks seq, so ordering stays in its hands.
 */
#include "store_read.h"

#include <chrono>

#include "varstore/varstore.h"

namespace varstore::vard::nats {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

VariableState read_variable(const std::string &name, uint64_t seq) {
  VariableState v;
  v.name = name;
  v.time_ns = now_ns();
  v.seq = seq;
  char buf[VAR_TEXT_SIZE];
  ipvar *handle = get_ipvars(name.c_str());
  // A failed read counts as a removal too, and type and value then keep their defaults.
  if (handle == nullptr || ipvar_gets(handle, buf) != VAR_OK) {
    v.removed = true;
    return v;
  }
  buf[VAR_TEXT_SIZE - 1] = '\0';
  v.type = ipvar_type(handle);
  v.value = buf;
  return v;
}

VariableState gone_variable(const std::string &name, uint64_t seq) {
  VariableState v;
  v.name = name;
  v.removed = true;
  v.time_ns = now_ns();
  v.seq = seq;
  return v;
}

}  // namespace varstore::vard::nats
