/*
 * Works out which condition an alarm should be in and moves its Runtime there once the delay has
 * passed. take_value and evaluate_at both lead to evaluate, which gets the wanted condition from
 * target_of, keeps it pending while its delay runs and then lets apply change the state. next_due
 * tells the caller when to call evaluate_at again, so it must reckon delays and stale time just as
 * evaluate does. All state is in the Runtime passed in, and nothing here locks it.
 */
#include "alarm_evaluator.h"

#include <climits>
#include <cmath>

namespace varstore::vard::alarms {

namespace {

struct Target {
  Condition condition = Condition::kNone;
  double limit = 0;
  Severity severity = Severity::kNone;
};

// Entering needs a value strictly above the limit, while an active one holds down to and including
// limit minus deadband: with hi=100 and deadband=5 it starts above 100, stays at 95 and ends below
// 95.
bool above(const std::optional<Limit> &l, double n, bool active, double deadband) {
  return l && (n > l->value || (active && n >= l->value - deadband));
}

bool below(const std::optional<Limit> &l, double n, bool active, double deadband) {
  return l && (n < l->value || (active && n <= l->value + deadband));
}

// The comparison is strict, and next_due counts on that. A variable with no write seen yet
// (written_ns of 0) does not go stale.
bool is_stale(const Definition &d, const Runtime &r, std::int64_t now_ns) {
  return d.stale_ms > 0 && r.written_ns > 0 && now_ns - r.written_ns > d.stale_ms * 1'000'000;
}

Target target_of(const Definition &d, const Runtime &r, std::int64_t now_ns) {
  Target t;
  const Condition c = r.condition;
  const double n = r.number;
  if (r.numeric && d.has_limits()) {
    const double db = d.deadband;
    if (above(d.hihi, n, c == Condition::kHiHi, db)) {
      t.condition = Condition::kHiHi;
    } else if (above(d.hi, n, c == Condition::kHi || c == Condition::kHiHi, db)) {
      t.condition = Condition::kHi;
    } else if (below(d.lolo, n, c == Condition::kLoLo, db)) {
      t.condition = Condition::kLoLo;
    } else if (below(d.lo, n, c == Condition::kLo || c == Condition::kLoLo, db)) {
      t.condition = Condition::kLo;
    }
  }
  // States are looked at only if no limit is active. The 32-bit state values are exact as doubles,
  // so comparing them with == is sound, and a fraction such as 3.5 matches none.
  if (t.condition == Condition::kNone && r.numeric && !d.states.empty() && std::trunc(n) == n) {
    for (const StateValue &s : d.states) {
      if (s.value == n) t.condition = Condition::kState;
    }
  }
  if (t.condition != Condition::kNone) {
    t.limit = limit_of(d, t.condition, n);
    t.severity = severity_of(d, t.condition, t.limit);
  }
  // Without another condition t.severity is none, so stale applies at once. Otherwise a medium
  // stale time replaces a low limit alarm but leaves a high one standing.
  if (is_stale(d, r, now_ns) && d.stale_severity >= t.severity) {
    t.condition = Condition::kStale;
    t.limit = limit_of(d, Condition::kStale, n);
    t.severity = d.stale_severity;
  }
  return t;
}

void apply(Runtime &r, const Target &t, std::int64_t now_ns) {
  const bool was_active = r.condition != Condition::kNone;
  const bool active = t.condition != Condition::kNone;
  // An acknowledged alarm must be acknowledged again only if it gets more severe. This has to be
  // decided before r.severity is overwritten below.
  if (active && (!was_active || t.severity > r.severity)) {
    r.state = AlarmState::kActiveUnacked;
  } else if (!active && was_active) {
    r.state =
        r.state == AlarmState::kActiveUnacked ? AlarmState::kReturnedUnacked : AlarmState::kNormal;
  }
  r.condition = t.condition;
  if (active) {
    r.severity = t.severity;
    // An alarm that returned unacknowledged keeps its severity until acknowledge clears it.
    r.limit = t.limit;
  } else if (r.state == AlarmState::kNormal) {
    r.severity = Severity::kNone;
  }
  r.changed_ns = now_ns;
  r.pending = false;
}

Step evaluate(const Definition &d, Runtime &r, std::int64_t now_ns, Cause cause) {
  if (r.out_of_service) return {};
  const Target t = target_of(d, r, now_ns);
  // Back at the current condition, a wait is dropped, so a short excursion leaves nothing behind
  // and the next one waits its full delay. For states the limit holds the state's value, so going
  // from 3 to 4 counts as a change.
  if (t.condition == r.condition && (t.condition != Condition::kState || t.limit == r.limit)) {
    r.pending = false;
    return {};
  }
  // Stale comes and goes with the clock: no delay of its own.
  const bool entering =
      t.severity > (r.condition == Condition::kNone ? Severity::kNone : r.severity);
  // An alarm without a condition may still hold the severity of one that returned, so it counts as
  // none above. A change to the same severity is not entering and takes the off-delay.
  const bool stale = t.condition == Condition::kStale || r.condition == Condition::kStale;
  const std::int64_t delay_ms = stale ? 0 : entering ? d.on_delay_ms : d.off_delay_ms;
  // A new target starts the wait over. With on_delay=2s, HI at 0 s and HIHI from 1.5 s on, nothing
  // is entered at 2 s, and HIHI is entered at 3.5 s.
  if (!r.pending || r.pending_condition != t.condition || r.pending_limit != t.limit) {
    r.pending = true;
    r.pending_condition = t.condition;
    r.pending_limit = t.limit;
    r.pending_since_ns = now_ns;
  }
  // With no delay the difference is 0 and 0 < 0 is false, so the change is made in the same call.
  if (now_ns - r.pending_since_ns < delay_ms * 1'000'000) return {};
  apply(r, t, now_ns);
  return {true, cause};
}

// The same choice of delay as in evaluate, but made from the pending fields instead of a fresh
// target. The two must be changed together, or next_due names a time at which evaluate does
// nothing.
std::int64_t delay_of(const Definition &d, const Runtime &r) {
  if (r.pending_condition == Condition::kStale || r.condition == Condition::kStale) return 0;
  const Severity to = severity_of(d, r.pending_condition, r.pending_limit);
  const Severity from = r.condition == Condition::kNone ? Severity::kNone : r.severity;
  return to > from ? d.on_delay_ms : d.off_delay_ms;
}

}  // namespace

// `limit` matters only for a state, where it is the state's value. A limit that is not set, or a
// state that is not listed, gives none.
Severity severity_of(const Definition &d, Condition c, double limit) {
  switch (c) {
    case Condition::kHiHi:
      return d.hihi ? d.hihi->severity : Severity::kNone;
    case Condition::kHi:
      return d.hi ? d.hi->severity : Severity::kNone;
    case Condition::kLo:
      return d.lo ? d.lo->severity : Severity::kNone;
    case Condition::kLoLo:
      return d.lolo ? d.lolo->severity : Severity::kNone;
    case Condition::kState:
      for (const StateValue &s : d.states) {
        if (s.value == limit) return s.severity;
      }
      return Severity::kNone;
    case Condition::kStale:
      return d.stale_severity;
    case Condition::kNone:
      break;
  }
  return Severity::kNone;
}

// A limit condition may be passed only if that limit is set, as the optional is read without a
// check. target_of keeps to this because it names a condition only after finding its limit.
double limit_of(const Definition &d, Condition c, double number) {
  switch (c) {
    case Condition::kHiHi:
      return d.hihi->value;
    case Condition::kHi:
      return d.hi->value;
    case Condition::kLo:
      return d.lo->value;
    case Condition::kLoLo:
      return d.lolo->value;
    case Condition::kState:
      return number;
    case Condition::kStale:
      return static_cast<double>(d.stale_ms) / 1000.0;
    case Condition::kNone:
      break;
  }
  return 0;
}

Step take_value(const Definition &d, Runtime &r, std::string_view value, std::int64_t time_ns) {
  if (r.value != value) r.value.assign(value.data(), value.size());
  // When this is false, r.number means nothing: "12x" leaves 12 in it. Its readers check r.numeric
  // first.
  r.numeric = parse_number(value, r.number);
  r.written_ns = time_ns;
  return evaluate(d, r, time_ns, Cause::kValue);
}

Step evaluate_at(const Definition &d, Runtime &r, std::int64_t now_ns) {
  if (r.shelved_until_ns != 0 && now_ns >= r.shelved_until_ns) {
    r.shelved_until_ns = 0;
    r.shelved_by.clear();
    r.shelved_why.clear();
    r.changed_ns = now_ns;
    // The result is not needed: the end of the shelve is itself a transition, and any change of
    // condition goes out with it.
    evaluate(d, r, now_ns, Cause::kClock);
    return {true, Cause::kClock};
  }
  return evaluate(d, r, now_ns, Cause::kClock);
}

std::int64_t next_due(const Definition &d, const Runtime &r) {
  std::int64_t due = INT64_MAX;
  if (r.shelved_until_ns != 0) due = r.shelved_until_ns;
  // Out of service, only the end of a shelve is still due, since evaluate does nothing then.
  if (r.out_of_service) return due;
  if (r.pending) due = std::min(due, r.pending_since_ns + delay_of(d, r) * 1'000'000);
  if (d.stale_ms > 0 && r.written_ns > 0 && r.condition != Condition::kStale)
    due = std::min(due, r.written_ns + d.stale_ms * 1'000'000 + 1);
  return due;
}

bool acknowledge(Runtime &r, std::int64_t now_ns) {
  if (r.state == AlarmState::kActiveUnacked) {
    r.state = AlarmState::kActiveAcked;
  } else if (r.state == AlarmState::kReturnedUnacked) {
    r.state = AlarmState::kNormal;
    r.severity = Severity::kNone;
  } else {
    return false;
  }
  r.changed_ns = now_ns;
  return true;
}

// until_ns must not be 0, which means not shelved. The user and the reason are not set here,
// though unshelve and the end of the shelve clear them.
void shelve(Runtime &r, std::int64_t until_ns, std::int64_t now_ns) {
  r.shelved_until_ns = until_ns;
  r.changed_ns = now_ns;
}

bool unshelve(Runtime &r, std::int64_t now_ns) {
  if (r.shelved_until_ns == 0) return false;
  r.shelved_until_ns = 0;
  r.shelved_by.clear();
  r.shelved_why.clear();
  r.changed_ns = now_ns;
  return true;
}

bool set_out_of_service(const Definition &d, Runtime &r, bool out, std::int64_t now_ns) {
  if (r.out_of_service == out) return false;
  r.out_of_service = out;
  r.changed_ns = now_ns;
  // A wait begun before the switch must not count afterwards.
  r.pending = false;
  if (out) {
    r.state = AlarmState::kNormal;
    r.condition = Condition::kNone;
    r.severity = Severity::kNone;
  } else {
    // Back in service: the last value decides at once, without the delay
    // that a fresh crossing waits for.
    evaluate(d, r, now_ns, Cause::kInService);
    // The first call only started the wait. Moving its start back by exactly the delay makes the
    // second call apply it: with a delay of 2 s the difference is 2 s, which is no longer less
    // than the delay.
    if (r.pending) {
      r.pending_since_ns = now_ns - delay_of(d, r) * 1'000'000;
      evaluate(d, r, now_ns, Cause::kInService);
    }
  }
  return true;
}

}  // namespace varstore::vard::alarms
