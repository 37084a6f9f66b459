// An event of the change stream as the web face sends it: one JSON object
// (kind, seq, run as 16 hex digits, and the fields of the kind).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "varstore/client.h"

namespace vard::http {

nlohmann::json event_json(const varc_event &event);
// Compact JSON; text that is not UTF-8 is replaced, never refused.
std::string dump_json(const nlohmann::json &j);

}  // namespace vard::http
