// What every request must show before it is served: a Host header naming
// the bound address (or one configured), so that a page of another site
// cannot reach vard by DNS rebinding; and for a write, the token in the
// X-Varstore-Token header.
#ifndef VARSTORE_HTTP_REQUEST_GUARD_H
#define VARSTORE_HTTP_REQUEST_GUARD_H

#include <string>
#include <vector>

#include "exchange.h"

namespace varstore::vard::http {

constexpr const char *kTokenHeader = "X-Varstore-Token";

class RequestGuard {
 public:
  // `hosts`: the Host values accepted (compared without regard to case).
  RequestGuard(std::vector<std::string> hosts, std::string token, bool writes);

  // Answers 421 (wrong or missing Host) and returns false when refused.
  bool admit(Exchange &ex) const;
  // Answers 403 (writes off) or 401 (token missing or wrong) and returns
  // false when refused.
  bool admit_write(Exchange &ex) const;
  bool writes() const { return writes_; }

 private:
  std::vector<std::string> hosts_;
  std::string token_;
  bool writes_;
};

}  // namespace varstore::vard::http

#endif
