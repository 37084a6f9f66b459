/*
 * Decides from a request's headers and query whether it may be served, and sends the refusal
 * itself, so a caller that gets false has no answer left to send. The read and write checks build
 * on admit having run first: it refuses a request with two tokens, after which given_token can
 * simply prefer the header. The methods are const and change none of the members set at
 * construction.
 */
#include "request_guard.h"

#include <strings.h>

#include <algorithm>

#include "query_params.h"
#include "reply.h"
#include "write_token.h"

namespace varstore::vard::http {

RequestGuard::RequestGuard(std::vector<std::string> hosts, std::string token, bool writes,
                           std::string read_token)
    : hosts_(std::move(hosts)),
      token_(std::move(token)),
      writes_(writes),
      read_token_(std::move(read_token)) {}

bool RequestGuard::admit(Exchange &ex) const {
  // Two of them leave it to each reader which one counts: one check could
  // pass on the first while another part of the way takes the second.
  for (const char *name : {"Host", kTokenHeader}) {
    if (ex.header_count(name) > 1) {
      send_error(ex, 400, "bad_request", std::string("the ") + name + " header is given twice");
      return false;
    }
  }
  // A token in the header and one in the query count as two even when they are equal, and an empty
  // token= counts as given.
  if (query_count(ex.query(), kTokenParameter) > 1 ||
      (query_count(ex.query(), kTokenParameter) == 1 && ex.header(kTokenHeader))) {
    send_error(ex, 400, "bad_request", "the token is given twice");
    return false;
  }
  const auto host = ex.header("Host");
  const bool known =
      host && std::any_of(hosts_.begin(), hosts_.end(), [&](const auto &h) {
        // The sizes must agree first: strncasecmp limited to h.size() would also accept a longer
        // Host that merely begins with an accepted one.
        return h.size() == host->size() && strncasecmp(h.data(), host->data(), h.size()) == 0;
      });
  if (!known) {
    send_error(ex, 421, "bad_host",
               "the Host header must name the address vard serves on (see vard --http-host)");
  }
  return known;
}

namespace {

// The token a request carries: the header, else token= in the query.
std::optional<std::string> given_token(const Exchange &ex) {
  if (const auto header = ex.header(kTokenHeader)) return std::string(*header);
  return query_value(ex.query(), kTokenParameter);
}

}  // namespace

const char *RequestGuard::token_standing(const Exchange &ex) const {
  const auto given = given_token(ex);
  if (!given) return "none";
  // With writes off the write token is not compared, so it stands as "wrong" unless it equals the
  // read token. When both match, "write" wins.
  const bool write = writes_ && tokens_equal(*given, token_);
  const bool read = !read_token_.empty() && tokens_equal(*given, read_token_);
  return write ? "write" : read ? "read" : "wrong";
}

bool RequestGuard::admit_read(Exchange &ex) const {
  if (read_token_.empty()) return true;
  const auto given = given_token(ex);
  // Both comparisons always run: the time taken says nothing of which matched.
  const bool read = given && tokens_equal(*given, read_token_);
  // The write token admits reads too, but only while writes are on.
  const bool write = given && writes_ && tokens_equal(*given, token_);
  if (!read && !write) {
    send_error(ex, 401, !given ? "no_token" : "bad_token",
               !given ? "reads need a token (X-Varstore-Token header or token= in the query)"
                      : "the token is not one that vard printed or stored at start");
    return false;
  }
  return true;
}

bool RequestGuard::admit_write(Exchange &ex) const {
  if (!writes_) {
    send_error(ex, 403, "read_only", "writes are off (start vard with --http-write)");
    return false;
  }
  // Only the header is looked at here, so a write that carries its token as token= in the query
  // gets 401 with no_token.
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
