// What every request must show before it is served: one Host header naming
// the bound address (or one configured), so that a page of another site
// cannot reach vard by DNS rebinding; at most one token (header or query);
// for a read of the API when reads need a token, the read or the write
// token (in the X-Varstore-Token header, or token= in the query, which is
// all that EventSource can send); and for a write, the write token in the
// header.
#ifndef VARSTORE_HTTP_REQUEST_GUARD_H
#define VARSTORE_HTTP_REQUEST_GUARD_H

#include <string>
#include <vector>

#include "exchange.h"

namespace varstore::vard::http {

constexpr const char *kTokenHeader = "X-Varstore-Token";
constexpr const char *kTokenParameter = "token";

class RequestGuard {
 public:
  // `hosts`: the Host values accepted (compared without regard to case).
  // `read_token` empty: reads need no token.
  RequestGuard(std::vector<std::string> hosts, std::string token, bool writes,
               std::string read_token = {});

  // Answers 400 (a Host or token given twice), 421 (wrong or missing Host)
  // and returns false when refused.
  bool admit(Exchange &ex) const;
  // Answers 401 (token missing or wrong) and returns false when reads need
  // a token and the request does not carry one that admits it.
  bool admit_read(Exchange &ex) const;
  // Answers 403 (writes off) or 401 (token missing or wrong) and returns
  // false when refused.
  bool admit_write(Exchange &ex) const;
  // What the request's token is to this start of vard, for the page to
  // tell a token of an earlier start: "write", "read", "none" (no token
  // given) or "wrong".  Both comparisons always run.
  const char *token_standing(const Exchange &ex) const;
  bool writes() const { return writes_; }
  bool reads_need_token() const { return !read_token_.empty(); }

 private:
  std::vector<std::string> hosts_;
  std::string token_;
  bool writes_;
  std::string read_token_;
};

}  // namespace varstore::vard::http

#endif
