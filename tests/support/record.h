// Definition records made by tests.
#ifndef VARSTORE_TESTS_RECORD_H
#define VARSTORE_TESTS_RECORD_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "varstore/varstore.h"

namespace test_support {

// A zero-filled record; a text longer than its field fills it without a NUL.
inline var_info make_record(const std::string &name, const std::string &desc,
                            const std::string &initval, int32_t id, int32_t persist) {
  var_info r{};
  std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
  std::memcpy(r.desc, desc.data(), std::min(desc.size(), sizeof r.desc));
  std::memcpy(r.initval, initval.data(), std::min(initval.size(), sizeof r.initval));
  r.id = id;
  r.persist = persist;
  return r;
}

}  // namespace test_support

#endif
