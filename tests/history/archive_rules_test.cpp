// What the archive keeps: the record rules (every change, none, a deadband,
// an interval; the most specific rule governs), the count of the values left
// out, and retention by age and by size.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "history_calls.h"
#include "vard_fixture.h"

namespace varstore::testing {
namespace {

using std::chrono::steady_clock;

class ArchiveRulesTest : public VardTest {};

TEST_F(ArchiveRulesTest, EachNameIsKeptByItsMostSpecificRule) {
  auto vard =
      start_vard({"--history-rule", "motor_*=deadband:5", "--history-rule", "debug_*=off",
                  "--history-rule", "motor_alarm=every", "--history-rule", "slow=interval:3600"});
  HistoryCalls calls(endpoint());
  for (const char *name : {"motor_a", "motor_alarm", "debug_x", "slow", "plain"})
    calls.create(name, "0");
  calls.wait_for("plain", "0");
  calls.wait_for("motor_a", "0");
  calls.wait_for("slow", "0");
  const double start = calls.range("plain", -60, 0).points.back().time;
  constexpr int kWrites = 20;
  for (int v = 1; v <= kWrites; ++v) {
    for (const char *name : {"motor_a", "motor_alarm", "debug_x", "slow", "plain"})
      calls.set(name, std::to_string(v));
  }
  calls.wait_for("plain", "20");
  calls.wait_for("motor_alarm", "20");
  // The deadband's final value comes once the variable is quiet.
  calls.wait_for("motor_a", "20");

  // Every value written is counted: kept, or in the skipped of the next kept.
  for (const char *name : {"plain", "motor_alarm", "motor_a"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(calls.counted(name, start).stood_for, kWrites);
  }
  // Within the deadband nothing is kept: each kept value is more than 5
  // from the one before, but for the final one.
  const auto motor = calls.counted("motor_a", start).values;
  ASSERT_GE(motor.size(), 2u);
  EXPECT_LE(motor.size(), 5u);
  int last = 0;
  for (std::size_t i = 0; i + 1 < motor.size(); ++i) {
    EXPECT_GT(std::stoi(motor[i]) - last, 5) << motor[i];
    last = std::stoi(motor[i]);
  }
  // An interval of an hour kept the first value only (the rest waits).
  EXPECT_TRUE(calls.counted("slow", start).values.empty());
  EXPECT_EQ(calls.range("debug_x", -60, 0).result, -988);

  const auto status = calls.status();
  EXPECT_EQ(status.at("rules"),
            "*=every motor_*=deadband:5 debug_*=off motor_alarm=every slow=interval:3600");
}

TEST_F(ArchiveRulesTest, BadRulesAndRetentionFlagsAreWrongUsage) {
  for (const std::vector<std::string> &flags :
       std::vector<std::vector<std::string>>{{"--history-rule", "motor"},
                                             {"--history-rule", "a*b=every"},
                                             {"--history-rule", "a=deadband:0"},
                                             {"--history-rule", "a=interval:-1"},
                                             {"--history-rule", "a=sometimes"},
                                             {"--history-rule", "a=deadband:1,"},
                                             {"--history-max-age", "3w"},
                                             {"--history-max-size", "-1"},
                                             {"--history", "maybe"}}) {
    SCOPED_TRACE(flags[0] + " " + flags[1]);
    const RunResult run = run_vard(flags);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(flags[0]), std::string::npos) << run.err;
  }
}

TEST_F(ArchiveRulesTest, SamplesOlderThanTheAgeGo) {
  auto vard = start_vard({"--history-max-age", "1s"});
  HistoryCalls calls(endpoint());
  calls.create("speed", "0", 0);
  calls.wait_for("speed", "0");
  // Retention runs every 10 s: the old value goes within a minute, the
  // newest written since stays.
  const auto until = steady_clock::now() + std::chrono::minutes(1);
  int value = 0;
  HistoryRange r;
  do {
    calls.set("speed", std::to_string(++value));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = calls.range("speed", -86400, 0);
  } while ((r.points.empty() || r.points.front().last == "0") && steady_clock::now() < until);
  ASSERT_FALSE(r.points.empty());
  EXPECT_NE(r.points.front().last, "0");
  EXPECT_NE(calls.status().at("removed"), "0");
  // The value in force an hour ago is gone with it.
  EXPECT_EQ(calls.at("speed", -3600).result, -988);
}

TEST_F(ArchiveRulesTest, TheArchiveStaysWithinItsSize) {
  auto vard = start_vard({"--history-max-size", "1"});
  HistoryCalls calls(endpoint());
  calls.create("label", "start", 0);
  const std::string filler(200, 'x');
  // About 6 MiB of values into an archive of 1 MiB.
  for (int i = 0; i < 30000; ++i) calls.set("label", filler + std::to_string(i));
  calls.wait_for("label", filler + "29999");
  const auto until = steady_clock::now() + std::chrono::minutes(1);
  HistoryRange r;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = calls.range("label", -86400, 0, 0, 1);
  } while (r.points.front().last == "start" && steady_clock::now() < until);
  EXPECT_NE(r.points.front().last, "start");
  const auto status = calls.status();
  EXPECT_LT(std::stoll(status.at("samples")), 30000);
  // The file keeps what it needed at most once over its bound, and its -wal.
  EXPECT_LT(std::stoll(status.at("file_bytes")), 16ll << 20);
  EXPECT_EQ(calls.at("label", 0).value, filler + "29999");
}

}  // namespace
}  // namespace varstore::testing
