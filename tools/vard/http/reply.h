// Answers of the web face: every reply carries the same security headers
// (a Content-Security-Policy that allows only vard's own assets, no
// sniffing, no framing, no referrer).
#ifndef VARSTORE_HTTP_REPLY_H
#define VARSTORE_HTTP_REPLY_H

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "exchange.h"

namespace varstore::vard::http {

// The headers sent with every reply.
const HeaderList &security_headers();

void send_reply(Exchange &ex, int status, std::string_view content_type, std::string body);
void send_json(Exchange &ex, int status, const nlohmann::json &body);
// {"error": word, "message": message}
void send_error(Exchange &ex, int status, std::string_view word, std::string_view message);

}  // namespace varstore::vard::http

#endif
