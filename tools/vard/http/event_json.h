// An event of the change stream as the web face sends it: one JSON object
// (kind, seq, run as 16 hex digits, and the fields of the kind).
#ifndef VARSTORE_HTTP_EVENT_JSON_H
#define VARSTORE_HTTP_EVENT_JSON_H

#include <nlohmann/json.hpp>
#include <string>

#include "varstore/client.h"

namespace varstore::vard::http {

nlohmann::json event_json(const varc_event &event);
// Compact JSON; text that is not UTF-8 is replaced, never refused.
std::string dump_json(const nlohmann::json &j);

}  // namespace varstore::vard::http

#endif
