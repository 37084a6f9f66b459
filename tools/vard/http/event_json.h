// An event of the change stream as the web face sends it: one JSON object
// (kind, seq, run as 16 hex digits, and the fields of the kind), keys in
// ascending order.  The text is written straight into a buffer, strings
// escaped by nlohmann-json: the streams send every event to many clients,
// and an object tree per event cost more than the rest of the stream.
#ifndef VARSTORE_HTTP_EVENT_JSON_H
#define VARSTORE_HTTP_EVENT_JSON_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "varstore/client.h"

namespace varstore::vard::http {

// The seq a client may resume from after this event: its own for value and
// define events, else 0 (none).
std::uint64_t event_resume_id(const varc_event &event);
// Appends the event's compact JSON text to out.
void append_event_json(std::string &out, const varc_event &event);
// Compact JSON; text that is not UTF-8 is replaced, never refused.
std::string dump_json(const nlohmann::json &j);

}  // namespace varstore::vard::http

#endif
