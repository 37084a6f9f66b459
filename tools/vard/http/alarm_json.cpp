/*
 * Builds the JSON of one alarm record by adding the stream's members to the alarm's state; the run
 * becomes 16 hex digits, so 255 reads 00000000000000ff.
 */
#include "alarm_json.h"

#include <cstdio>

#include "common/alarm_json.h"

namespace varstore::vard::http {

nlohmann::json alarm_record_json(const alarms::AlarmRecord &r, std::uint64_t run_id) {
  char run[17];
  std::snprintf(run, sizeof(run), "%016llx", static_cast<unsigned long long>(run_id));
  nlohmann::json j = alarms::alarm_state_json(r);
  j["kind"] = "alarm";
  j["run"] = run;
  j["seq"] = r.seq;
  j["skipped"] = r.skipped;
  j["current"] = (r.flags & alarms::kFlagCurrent) != 0;
  return j;
}

}  // namespace varstore::vard::http
