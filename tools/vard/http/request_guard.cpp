#include "request_guard.h"

#include <strings.h>

#include <algorithm>

#include "reply.h"
#include "write_token.h"

namespace varstore::vard::http {

RequestGuard::RequestGuard(std::vector<std::string> hosts, std::string token, bool writes)
    : hosts_(std::move(hosts)), token_(std::move(token)), writes_(writes) {}

bool RequestGuard::admit(mg_connection *conn) const {
  const char *host = mg_get_header(conn, "Host");
  const bool known = host != nullptr &&
                     std::any_of(hosts_.begin(), hosts_.end(),
                                 [&](const auto &h) { return strcasecmp(h.c_str(), host) == 0; });
  if (!known) {
    send_error(conn, 421, "bad_host",
               "the Host header must name the address vard serves on (see vard --http-host)");
  }
  return known;
}

bool RequestGuard::admit_write(mg_connection *conn) const {
  if (!writes_) {
    send_error(conn, 403, "read_only", "writes are off (start vard with --http-write)");
    return false;
  }
  const char *given = mg_get_header(conn, kTokenHeader);
  if (given == nullptr || !tokens_equal(given, token_)) {
    send_error(conn, 401, given == nullptr ? "no_token" : "bad_token",
               given == nullptr ? "a write needs the token in the X-Varstore-Token header"
                                : "the token is not the one vard printed at start");
    return false;
  }
  return true;
}

}  // namespace varstore::vard::http
