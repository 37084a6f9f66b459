/*
 * Decides whether a request may go on, and sends the refusal itself when it may not, so a caller
 * that gets false only has to stop. admit looks at the Host header alone and admit_write at the
 * write switch and then the token, so a write is held to both only when both are called.
 */
#include "request_guard.h"

#include <strings.h>

#include <algorithm>

#include "reply.h"
#include "write_token.h"

namespace varstore::vard::http {

RequestGuard::RequestGuard(std::vector<std::string> hosts, std::string token, bool writes)
    : hosts_(std::move(hosts)), token_(std::move(token)), writes_(writes) {}

bool RequestGuard::admit(Exchange &ex) const {
  const auto host = ex.header("Host");
  const bool known =
      host && std::any_of(hosts_.begin(), hosts_.end(), [&](const auto &h) {
        // The sizes must match first: strncasecmp stops after h.size() characters, so an accepted
        // "vard:80" would otherwise also match "vard:8080".
        return h.size() == host->size() && strncasecmp(h.data(), host->data(), h.size()) == 0;
      });
  if (!known) {
    send_error(ex, 421, "bad_host",
               "the Host header must name the address vard serves on (see vard --http-host)");
  }
  return known;
}

bool RequestGuard::admit_write(Exchange &ex) const {
  if (!writes_) {
    send_error(ex, 403, "read_only", "writes are off (start vard with --http-write)");
    return false;
  }
  const auto given = ex.header(kTokenHeader);
  if (!given || !tokens_equal(*given, token_)) {
    send_error(ex, 401, !given ? "no_token" : "bad_token",
               !given ? "a write needs the token in the X-Varstore-Token header"
                      : "the token is not the one vard printed at start");
    return false;
  }
  return true;
}

}  // namespace varstore::vard::http
