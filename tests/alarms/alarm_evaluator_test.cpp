// The alarm states as limits, deadband, delays, states and the stale time
// move them, with a clock of the test's own.
#include "alarm_evaluator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varstore::vard::alarms {
namespace {

using varstore::alarms::condition_word;
using varstore::alarms::state_word;

// One step: at `ms`, a value written (or "tick": the clock alone, "ack": an
// acknowledgement), then the state and condition expected.
struct StepCase {
  // Counted from the start of the case, not from the step before.
  std::int64_t ms;
  // Anything but the two reserved words goes to take_value as text, numbers included.
  std::string action;
  std::string expected;  // "state/condition"
};

// The steps share one Runtime and run in order, so what a step expects depends on those before it,
// and its time may not lie earlier.
struct Case {
  const char *name;
  const char *definition;
  std::vector<StepCase> steps;
};

// A limit is left only beyond its deadband: hi=100 with 5 still holds at 95 and clears at 94.9,
// and lo=10 with 2 holds at 11.5 and clears at 12.5. In the case with both delays, 0.5 at 1300 ms
// is past -9, where lolo ends, but not past 1, where lo ends. The off-delay of 500 ms therefore
// leads at 1800 ms to lo, and only the 2 written at 1900 ms clears the alarm, at 2400 ms.
const Case kCases[] = {
    {"a high limit without deadband",
     "hi=100",
     {{0, "50", "normal/none"},
      {1, "100", "normal/none"},  // at the limit is not beyond it
      {2, "101", "active_unacked/hi"},
      {3, "100", "active_unacked/hi"},  // back at the limit: inside by nothing
      {4, "99", "returned_unacked/none"},
      {5, "ack", "normal/none"}}},
    {"acknowledged while active, then it clears to normal",
     "hi=100",
     {{0, "150", "active_unacked/hi"},
      {1, "ack", "active_acked/hi"},
      {2, "ack", "active_acked/hi"},
      {3, "50", "normal/none"}}},
    {"the deadband holds it until the value is inside by more",
     "hi=100 deadband=5",
     {{0, "101", "active_unacked/hi"},
      {1, "96", "active_unacked/hi"},
      {2, "95", "active_unacked/hi"},
      {3, "94.9", "returned_unacked/none"},
      {4, "100", "returned_unacked/none"},  // re-entering needs beyond the limit
      {5, "100.5", "active_unacked/hi"}}},
    {"a low limit with deadband",
     "lo=10 deadband=2",
     {{0, "9", "active_unacked/lo"},
      {1, "11.5", "active_unacked/lo"},
      {2, "12.5", "returned_unacked/none"}}},
    {"hihi over hi, and back down through hi",
     "hihi=200 hi=100 deadband=10",
     {{0, "150", "active_unacked/hi"},
      {1, "ack", "active_acked/hi"},
      {2, "250", "active_unacked/hihi"},  // more severe: told again
      {3, "ack", "active_acked/hihi"},
      {4, "195", "active_acked/hihi"},
      {5, "185", "active_acked/hi"},  // less severe: stays acknowledged
      {6, "80", "normal/none"}}},
    {"the on-delay: beyond for the whole delay first",
     "hi=100 on_delay=2s",
     {{0, "150", "normal/none"},
      {1000, "tick", "normal/none"},
      {1500, "90", "normal/none"},  // back inside: the delay starts over
      {1600, "150", "normal/none"},
      {3599, "tick", "normal/none"},
      {3600, "tick", "active_unacked/hi"}}},
    {"the off-delay: inside for the whole delay first",
     "hi=100 off_delay=1s",
     {{0, "150", "active_unacked/hi"},
      {100, "50", "active_unacked/hi"},
      {600, "150", "active_unacked/hi"},
      {700, "50", "active_unacked/hi"},
      {1699, "tick", "active_unacked/hi"},
      {1700, "tick", "returned_unacked/none"}}},
    {"both delays with the deadband",
     "lo=0 lolo=-10 deadband=1 on_delay=500ms off_delay=500ms",
     {{0, "-5", "normal/none"},
      {500, "tick", "active_unacked/lo"},
      {600, "-20", "active_unacked/lo"},
      {1100, "tick", "active_unacked/lolo"},
      {1200, "-9.5", "active_unacked/lolo"},  // within the deadband of lolo
      {1300, "0.5", "active_unacked/lolo"},   // inside lo by 0.5: not yet clear
      {1800, "tick", "active_unacked/lo"},    // off-delay from lolo to lo ran out
      {1900, "2", "active_unacked/lo"},
      {2400, "tick", "returned_unacked/none"}}},
    {"integer states with severities",
     "states=3:high,4:critical",
     {{0, "1", "normal/none"},
      {1, "3", "active_unacked/state"},
      {2, "ack", "active_acked/state"},
      {3, "4", "active_unacked/state"},
      {4, "2", "returned_unacked/none"}}},
    {"stale: not written for longer than its time",
     "stale=1s",
     {{0, "5", "normal/none"},
      {1000, "tick", "normal/none"},
      {1001, "tick", "active_unacked/stale"},
      {1500, "5", "returned_unacked/none"},
      {1600, "ack", "normal/none"}}},
    {"a text value has no limit condition",
     "hi=100",
     {{0, "150", "active_unacked/hi"}, {1, "broken", "returned_unacked/none"}}},
};

TEST(AlarmEvaluator, LimitSetsAndValueSequencesGiveTheirStates) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Definition d;
    std::string error;
    ASSERT_TRUE(parse_definition(c.definition, d, error)) << error;
    // A fresh Runtime for each case, so that no state or running delay carries over.
    Runtime r;
    for (const StepCase &s : c.steps) {
      // Milliseconds become nanoseconds on a base of 1000 s: step 3600 runs at 1'003'600'000'000.
      const std::int64_t t = 1'000'000'000'000 + s.ms * 1'000'000;
      if (s.action == "tick") {
        // No value comes with a tick, so delays and stale times have to run out from what the
        // Runtime remembers.
        evaluate_at(d, r, t);
      } else if (s.action == "ack") {
        acknowledge(r, t);
      } else {
        take_value(d, r, s.action, t);
      }
      EXPECT_EQ(std::string(state_word(r.state)) + "/" + std::string(condition_word(r.condition)),
                s.expected)
          << "at " << s.ms << " ms after " << s.action;
    }
  }
}

// Three deadlines compete here, and next_due has to give the earliest: the on-delay at 2 s, the
// stale time just after 10 s and, once shelved, the end of the shelve at 1 s.
TEST(AlarmEvaluator, TheClockIsDueWhenADelayOrShelveEnds) {
  Definition d;
  std::string error;
  ASSERT_TRUE(parse_definition("hi=100 on_delay=2s stale=10s", d, error)) << error;
  Runtime r;
  const std::int64_t t0 = 1'000'000'000'000;
  take_value(d, r, "150", t0);
  EXPECT_EQ(next_due(d, r), t0 + 2'000'000'000);
  shelve(r, t0 + 1'000'000'000, t0);
  EXPECT_EQ(next_due(d, r), t0 + 1'000'000'000);
  // The on-delay still has 1 s to run, so the transition reported is the end of the shelve and not
  // an alarm.
  const Step step = evaluate_at(d, r, t0 + 1'000'000'000);
  EXPECT_TRUE(step.transition);  // the shelve ended by itself
  EXPECT_EQ(r.shelved_until_ns, 0);
  // Shelving did not hold the on-delay up: it counts from the value at t0 and ends at 2 s, not at
  // 3 s.
  evaluate_at(d, r, t0 + 2'000'000'000);
  EXPECT_EQ(r.state, AlarmState::kActiveUnacked);
  // Only the stale time is left. A value is stale when unwritten for longer than 10 s, hence the
  // one nanosecond more.
  EXPECT_EQ(next_due(d, r), t0 + 10'000'000'000 + 1);
}

// Going out of service drops an active alarm to normal at once. The return value tells whether the
// call changed anything, so the second return to service gives false.
TEST(AlarmEvaluator, OutOfServiceStandsNormalAndComesBackFromTheLastValue) {
  Definition d;
  std::string error;
  ASSERT_TRUE(parse_definition("hi=100 on_delay=5s", d, error)) << error;
  Runtime r;
  take_value(d, r, "150", 0);
  evaluate_at(d, r, 5'000'000'000);
  ASSERT_EQ(r.state, AlarmState::kActiveUnacked);
  EXPECT_TRUE(set_out_of_service(d, r, true, 6'000'000'000));
  EXPECT_EQ(r.state, AlarmState::kNormal);
  // Out of service, the value is still taken but raises nothing; the return to service judges by
  // it.
  take_value(d, r, "160", 7'000'000'000);
  EXPECT_EQ(r.state, AlarmState::kNormal);
  EXPECT_TRUE(set_out_of_service(d, r, false, 8'000'000'000));
  // A delay started on the return at 8 s would hold the alarm back until 13 s.
  EXPECT_EQ(r.state, AlarmState::kActiveUnacked);  // without waiting the delay again
  EXPECT_FALSE(set_out_of_service(d, r, false, 8'000'000'000));
}

}  // namespace
}  // namespace varstore::vard::alarms
