#include "alarm_json.h"

#include <cstdio>
#include <string>

namespace varstore::vard::http {

namespace {

double seconds(std::int64_t ns) {
  return static_cast<double>(ns) / 1e9;
}

}  // namespace

nlohmann::json alarm_record_json(const alarms::AlarmRecord &r, std::uint64_t run_id) {
  char run[17];
  std::snprintf(run, sizeof(run), "%016llx", static_cast<unsigned long long>(run_id));
  const bool shelved = (r.flags & alarms::kFlagShelved) != 0;
  return {{"kind", "alarm"},
          {"run", run},
          {"seq", r.seq},
          {"time", seconds(r.time_ns)},
          {"skipped", r.skipped},
          {"id", r.id},
          {"name", std::string(r.name)},
          {"state", alarms::state_word(r.state)},
          {"condition", alarms::condition_word(r.condition)},
          {"severity", alarms::severity_word(r.severity)},
          {"cause", alarms::cause_word(r.cause)},
          {"current", (r.flags & alarms::kFlagCurrent) != 0},
          {"shelved", shelved},
          {"shelved_until", shelved ? nlohmann::json(seconds(r.shelved_until_ns)) : nullptr},
          {"out_of_service", (r.flags & alarms::kFlagOutOfService) != 0},
          {"value", std::string(r.value)},
          {"limit", r.limit},
          {"user", std::string(r.user)},
          {"comment", std::string(r.comment)}};
}

}  // namespace varstore::vard::http
