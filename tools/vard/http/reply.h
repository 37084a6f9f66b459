// Answers of the web face: every reply carries the same security headers
// (a Content-Security-Policy that allows only vard's own assets, no
// sniffing, no framing, no referrer).
#ifndef VARSTORE_HTTP_REPLY_H
#define VARSTORE_HTTP_REPLY_H

#include <civetweb.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace varstore::vard::http {

// The header lines sent with every reply, each ending in CRLF.
const char *security_headers();

void send_reply(mg_connection *conn, int status, std::string_view content_type,
                std::string_view body, std::string_view extra_headers = {});
void send_json(mg_connection *conn, int status, const nlohmann::json &body);
// {"error": word, "message": message}
void send_error(mg_connection *conn, int status, std::string_view word, std::string_view message);

}  // namespace varstore::vard::http

#endif
