#include "reply.h"

namespace varstore::vard::http {

const char *security_headers() {
  return "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
         "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Cache-Control: no-store\r\n";
}

void send_reply(mg_connection *conn, int status, std::string_view content_type,
                std::string_view body, std::string_view extra_headers) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + mg_get_response_code_text(conn, status) + "\r\n";
  head += security_headers();
  head += "Content-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  head += extra_headers;
  head += "\r\n";
  mg_write(conn, head.data(), head.size());
  mg_write(conn, body.data(), body.size());
}

void send_json(mg_connection *conn, int status, const nlohmann::json &body) {
  // Texts from the store may hold any byte: replace what is not UTF-8.
  send_reply(conn, status, "application/json",
             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void send_error(mg_connection *conn, int status, std::string_view word, std::string_view message) {
  send_json(conn, status, {{"error", word}, {"message", message}});
}

}  // namespace varstore::vard::http
