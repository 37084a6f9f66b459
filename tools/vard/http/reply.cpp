/*
 * Sends replies in layers: send_error builds a JSON object, send_json turns it into text, and
 * send_reply adds the security headers they all share.
 */
#include "reply.h"

namespace varstore::vard::http {

// The policy allows scripts and styles only from the page's own origin, not inline ones, so page
// code has to stay in separate files.
const HeaderList &security_headers() {
  static const HeaderList headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
       "'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"}};
  return headers;
}

void send_reply(Exchange &ex, int status, std::string_view content_type, std::string body) {
  ex.reply(status, content_type, std::move(body), security_headers());
}

void send_json(Exchange &ex, int status, const nlohmann::json &body) {
  // Texts from the store may hold any byte: replace what is not UTF-8.
  send_reply(ex, status, "application/json",
             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void send_error(Exchange &ex, int status, std::string_view word, std::string_view message) {
  send_json(ex, status, {{"error", word}, {"message", message}});
}

}  // namespace varstore::vard::http
