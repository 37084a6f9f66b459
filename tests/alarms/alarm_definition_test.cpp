// Definitions as operators write them: what is taken, how it reads back,
// and every refusal with its reason.
#include "alarm_definition.h"

#include <gtest/gtest.h>

#include <string>

#include "varstore/varstore.h"

namespace varstore::vard::alarms {
namespace {

// The canonical form lists hihi before hi and lo before lolo, sorts states and writes out default
// severities: critical for hihi and lolo, high for hi, lo and states. So "states=4:critical,3"
// becomes "states=3:high,4:critical", and -1e3 becomes -1000.
TEST(AlarmDefinition, ReadsBackAsWritten) {
  const struct {
    const char *given;
    const char *canonical;
  } cases[] = {
      {"hi=1600 hihi=1800 deadband=10 on_delay=2s",
       "hihi=1800:critical hi=1600:high deadband=10 on_delay=2s"},
      {"  lo=-5.5:low   lolo=-1e3 off_delay=1500ms ",
       "lo=-5.5:low lolo=-1000:critical off_delay=1500ms"},
      {"states=4:critical,3", "states=3:high,4:critical"},
      {"stale=90s:low", "stale=90s:low"},
      {"hi=+1 on_delay=1h off_delay=2m", "hi=1:high on_delay=1h off_delay=2m"},
  };
  for (const auto &c : cases) {
    Definition d;
    std::string error;
    ASSERT_TRUE(parse_definition(c.given, d, error)) << c.given << ": " << error;
    EXPECT_EQ(format_definition(d), c.canonical);
    Definition again;
    // The canonical text has to parse to an equal Definition, so that formatting loses nothing the
    // comparison sees.
    ASSERT_TRUE(parse_definition(format_definition(d), again, error)) << error;
    EXPECT_EQ(again, d);
  }
}

// Each row breaks one rule, several right at its edge: hi and lo both at 10 are refused, and so is
// a deadband of 10 over the range 0 to 10. A delay needs its unit, so a bare 5 fails, and 25h is
// over the limit of 24h.
TEST(AlarmDefinition, RefusesWithAReason) {
  const struct {
    const char *given;
    const char *reason;  // a part of the message
  } cases[] = {
      {"hi=1900 hihi=1800", "hi (1900) must be below hihi (1800)"},
      {"hi=10 lo=10", "lo (10) must be below hi (10)"},
      {"lo=0 lolo=5", "lolo (5) must be below lo (0)"},
      {"hi=10 lo=0 deadband=10", "as wide as the range"},
      {"hi=10 deadband=-1", "deadband must be a number of 0 or more"},
      {"hi=10 on_delay=2d", "on_delay must be a duration from 0 to 24h"},
      {"hi=10 on_delay=25h", "on_delay must be a duration"},
      {"hi=10 off_delay=-1s", "off_delay must be a duration"},
      {"hi=10 on_delay=5", "on_delay must be a duration"},
      {"hi=inf", "hi must be a finite number"},
      {"hi=1e301", "at most 1e300"},
      {"hi=10:urgent", "unknown severity 'urgent'"},
      {"hi=10 hi=20", "hi is given twice"},
      {"high=10", "unknown key 'high'"},
      {"hi", "'hi' is not key=value"},
      {"", "an alarm needs a limit"},
      {"deadband=1 stale=1s", "a deadband needs a limit"},
      {"on_delay=1s stale=1s", "delays need a limit or states"},
      {"states=1,1", "state 1 is listed twice"},
      {"states=a", "states takes integers"},
      {"stale=10ms", "stale must be at least 100ms"},
      {"stale=8d", "stale must be a duration"},
  };
  for (const auto &c : cases) {
    Definition d;
    d.deadband = 42;  // untouched by a refusal
    std::string error;
    EXPECT_FALSE(parse_definition(c.given, d, error)) << c.given;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.given << " said: " << error;
    // A parser that filled d as it went would fail here: "hi=10 lo=0 deadband=10" would leave 10
    // in place of 42.
    EXPECT_EQ(d.deadband, 42) << c.given;
  }
}

// Parsing knows nothing of the variable, so the fit is checked in a second step, which takes the
// name for its message and the type for its verdict. Limits fit both number types, states are
// refused for a real, and a stale time fits even text.
TEST(AlarmDefinition, FitsTheVariablesType) {
  Definition limits, states, stale;
  std::string error;
  ASSERT_TRUE(parse_definition("hi=1", limits, error));
  ASSERT_TRUE(parse_definition("states=1", states, error));
  ASSERT_TRUE(parse_definition("stale=1s", stale, error));
  EXPECT_TRUE(check_against_type(limits, "speed", VAR_TYPE_DOUBLE, error));
  EXPECT_TRUE(check_against_type(limits, "speed", VAR_TYPE_INT, error));
  EXPECT_FALSE(check_against_type(limits, "label", VAR_TYPE_STRING, error));
  EXPECT_EQ(error, "limits need a number, and label holds text");
  EXPECT_FALSE(check_against_type(states, "speed", VAR_TYPE_DOUBLE, error));
  EXPECT_EQ(error, "states need an integer, and speed holds a real");
  EXPECT_TRUE(check_against_type(stale, "label", VAR_TYPE_STRING, error));
}

}  // namespace
}  // namespace varstore::vard::alarms
