// /api/v1/vars: list the variables, read one, write one's value.
#ifndef VARSTORE_HTTP_API_ROUTES_H
#define VARSTORE_HTTP_API_ROUTES_H

#include <string_view>

#include "exchange.h"
#include "web_context.h"
#include "write_body.h"

namespace varstore::vard::http {

// GET /api/v1/vars[?names=...]
void serve_list(Exchange &ex, WebContext &web);
// GET or PUT /api/v1/vars/NAME (`name` still URL-encoded)
void serve_variable(Exchange &ex, WebContext &web, std::string_view name);
// GET /api/v1/info: what the page needs to know of this server.
void serve_info(Exchange &ex, WebContext &web);

}  // namespace varstore::vard::http

#endif
