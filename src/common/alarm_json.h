// An alarm record of the change stream as JSON, for the front ends that
// speak it (the web face's events, the fleet bucket's alarm keys): the
// alarm's state with the words of alarm_format.h, times in seconds since the
// epoch.  docs/http.md and docs/fleet.md show it.
#ifndef VARSTORE_COMMON_ALARM_JSON_H
#define VARSTORE_COMMON_ALARM_JSON_H

#include <nlohmann/json.hpp>
#include <string>

#include "common/alarm_format.h"

namespace varstore::alarms {

inline nlohmann::json alarm_state_json(const AlarmRecord &r) {
  const bool shelved = (r.flags & kFlagShelved) != 0;
  const auto seconds = [](std::int64_t ns) { return static_cast<double>(ns) / 1e9; };
  return {{"name", std::string(r.name)},
          {"id", r.id},
          {"time", seconds(r.time_ns)},
          {"state", state_word(r.state)},
          {"condition", condition_word(r.condition)},
          {"severity", severity_word(r.severity)},
          {"cause", cause_word(r.cause)},
          {"shelved", shelved},
          {"shelved_until", shelved ? nlohmann::json(seconds(r.shelved_until_ns)) : nullptr},
          {"out_of_service", (r.flags & kFlagOutOfService) != 0},
          {"value", std::string(r.value)},
          {"limit", r.limit},
          {"user", std::string(r.user)},
          {"comment", std::string(r.comment)}};
}

}  // namespace varstore::alarms

#endif
