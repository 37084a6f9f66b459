// The alarm records of the change stream's "alarms" message as the web face
// sends them on /api/v1/events: one JSON object each, the alarm's state
// (common/alarm_json.h) with kind "alarm", run, seq, skipped and current.
// Alarm transitions are rare beside value changes, so each is built as a
// JSON tree.
#ifndef VARSTORE_HTTP_ALARM_JSON_H
#define VARSTORE_HTTP_ALARM_JSON_H

#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/alarm_format.h"

namespace varstore::vard::http {

nlohmann::json alarm_record_json(const alarms::AlarmRecord &record, std::uint64_t run_id);

}  // namespace varstore::vard::http

#endif
