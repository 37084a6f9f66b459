// How one alarm moves between its states, free of threads and clocks: every
// function takes the time it acts at, so that tests drive it with a clock of
// their own.
//
// The condition is what the value says, with the deadband's hysteresis: a
// limit becomes active when the value is beyond it (above HI, below LO) and
// clears only once the value is back inside by more than the deadband.  Of
// several limits beyond, the outermost wins (HIHI over HI); limits come
// before the states, and the stale condition counts only when it is at least
// as severe as the value's.  A condition that would be entered (or made more
// severe) must hold for the on-delay first, one that would be left (or made
// less severe) for the off-delay; the stale condition has no delay of its own.
//
// The states (docs/alarms.md has the diagram):
//   normal --condition--> active_unacked --ack--> active_acked
//   active_unacked --clears--> returned_unacked --ack--> normal
//   active_acked --clears--> normal
//   active_acked --more severe condition--> active_unacked
// Shelving and out of service lie over them: a shelved alarm goes on being
// evaluated (its transitions carry the shelved flag) and unshelves by itself
// at its end; one out of service is not evaluated and stands normal until it
// is back in service.
#ifndef VARSTORE_VARD_ALARM_EVALUATOR_H
#define VARSTORE_VARD_ALARM_EVALUATOR_H

#include <cstdint>
#include <string>

#include "alarm_definition.h"

namespace varstore::vard::alarms {

using varstore::alarms::AlarmState;
using varstore::alarms::Cause;

struct Runtime {
  AlarmState state = AlarmState::kNormal;
  Condition condition = Condition::kNone;  // the active condition
  Severity severity = Severity::kNone;
  double limit = 0;             // of the active condition
  std::int64_t changed_ns = 0;  // the last transition
  // The last value seen, and when it was written (0: none since the start).
  std::string value;
  bool numeric = false;
  double number = 0;
  std::int64_t written_ns = 0;
  // A condition waiting for its delay.
  bool pending = false;
  Condition pending_condition = Condition::kNone;
  double pending_limit = 0;
  std::int64_t pending_since_ns = 0;
  // Shelved until (0: not), by whom and why.
  std::int64_t shelved_until_ns = 0;
  std::string shelved_by, shelved_why;
  bool out_of_service = false;
  std::string service_by, service_why;
  // The last operator action's user and comment.
  std::string by, comment;

  bool operator==(const Runtime &) const = default;
};

// What a step changed: whether the alarm's state or condition moved (a
// transition, to be sent and journaled).
struct Step {
  bool transition = false;
  Cause cause = Cause::kValue;
};

// Takes a value written at time_ns (its text as get_var gives it) and
// evaluates.  A value that is no number has no limit condition.
Step take_value(const Definition &d, Runtime &r, std::string_view value, std::int64_t time_ns);

// Evaluates at now_ns without a new value: delays that ran out, the stale
// time, the end of a shelve.
Step evaluate_at(const Definition &d, Runtime &r, std::int64_t now_ns);

// The earliest time evaluate_at has something to do, INT64_MAX for none.
std::int64_t next_due(const Definition &d, const Runtime &r);

// Operator actions; false (nothing changed) when there is nothing to do.
bool acknowledge(Runtime &r, std::int64_t now_ns);
void shelve(Runtime &r, std::int64_t until_ns, std::int64_t now_ns);
bool unshelve(Runtime &r, std::int64_t now_ns);
// Out of service: forgets the condition and stands normal; back in service
// it is evaluated afresh from the last value.
bool set_out_of_service(const Definition &d, Runtime &r, bool out, std::int64_t now_ns);

// The severity of a condition under a definition.
Severity severity_of(const Definition &d, Condition c, double limit);
// The limit of a condition (the state value, the stale seconds).
double limit_of(const Definition &d, Condition c, double number);

}  // namespace varstore::vard::alarms

#endif
