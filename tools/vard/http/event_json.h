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
#include <string_view>

#include "common/event_format.h"

namespace varstore::vard::http {

// The seq a client may resume from after this record: its own for value and
// define records, else 0 (none).
std::uint64_t record_resume_id(const events::RecordView &record);
// Appends a record's JSON text (value, define, clear, current) to out.
void append_record_json(std::string &out, const events::RecordView &record, std::uint64_t run_id);
// Appends the JSON text of a marker of the stream: "synced" (at seq),
// "stopped", "resync" (with its reason: restart, dropped, reconnect).
void append_marker_json(std::string &out, std::string_view kind, std::uint64_t run_id,
                        std::uint64_t seq, std::string_view reason = {});
// Compact JSON; text that is not UTF-8 is replaced, never refused.
std::string dump_json(const nlohmann::json &j);

}  // namespace varstore::vard::http

#endif
