// vard's archive as a client meets it: values written through the ZeroMQ
// endpoint come back from history_range raw and in buckets, and from
// history_at, and stay across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>

#include "history_calls.h"
#include "vard_fixture.h"

namespace varstore::testing {
namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ArchiveTest : public VardTest {
 protected:
  // speed: 0 (its definition), then 1 to 40; label: two texts.
  void write_some(HistoryCalls &calls) {
    calls.create("speed", "0");
    for (int v = 1; v <= 40; ++v) calls.set("speed", std::to_string(v));
    calls.create("label", "idle");
    calls.set("label", "running");
  }
};

TEST_F(ArchiveTest, RangeComesBackRawAndInBuckets) {
  const double before = now_seconds();
  auto vard = start_vard();
  HistoryCalls calls(endpoint());
  write_some(calls);
  const HistoryRange raw = calls.wait_for("speed", "40");
  const double after = now_seconds();
  EXPECT_EQ(raw.type, 1);  // int
  EXPECT_EQ(raw.next, 0);
  // The stream may conflate quick writes: what it left out is counted.
  std::int32_t values = 0;
  double sum = 0;
  for (std::size_t i = 0; i < raw.points.size(); ++i) {
    const HistoryPoint &p = raw.points[i];
    EXPECT_EQ(p.min, std::stod(p.last));
    EXPECT_EQ(p.samples, 1);
    EXPECT_GE(p.time, before - 1);
    EXPECT_LE(p.time, after + 1);
    if (i > 0) {
      EXPECT_GT(p.time, raw.points[i - 1].time);
      EXPECT_GT(p.min, raw.points[i - 1].min);
    }
    values += 1 + p.skipped;
    sum += p.min;
  }
  EXPECT_LE(values, 41);
  EXPECT_GE(values, 40);

  // One bucket over the hour (from the minute summaries) and ten thousand
  // narrow ones (from the samples) hold the same figures.
  for (int points : {1, 10000}) {
    SCOPED_TRACE(points);
    const HistoryRange cut = calls.range("speed", -3600, 0, points);
    ASSERT_EQ(cut.result, 0);
    ASSERT_FALSE(cut.points.empty());
    std::int32_t samples = 0;
    double low = 1e9, high = -1e9, bucket_sum = 0;
    for (const HistoryPoint &p : cut.points) {
      samples += p.samples;
      low = std::min(low, p.min);
      high = std::max(high, p.max);
      bucket_sum += p.mean * p.samples;
    }
    EXPECT_EQ(samples, static_cast<std::int32_t>(raw.points.size()));
    EXPECT_EQ(low, raw.points.front().min);
    EXPECT_EQ(high, 40);
    EXPECT_NEAR(bucket_sum / samples, sum / static_cast<double>(raw.points.size()), 1e-9);
    EXPECT_EQ(cut.points.back().last, "40");
    if (points == 1) {
      EXPECT_LE(cut.points.size(), 2u);  // a bucket may straddle the range's start
    }
  }

  // A text has no numbers: min, max and mean are NaN, last is the text.
  const HistoryRange text = calls.range("label", -3600, 0, 1);
  ASSERT_EQ(text.result, 0);
  ASSERT_FALSE(text.points.empty());
  EXPECT_EQ(text.type, 0);
  EXPECT_TRUE(std::isnan(text.points.back().mean));
  EXPECT_EQ(text.points.back().last, "running");
}

TEST_F(ArchiveTest, ValueAtATime) {
  auto vard = start_vard();
  HistoryCalls calls(endpoint());
  calls.create("speed", "0");
  // Each value archived before the next is written: three samples.
  for (const char *v : {"1", "2", "3"}) {
    calls.set("speed", v);
    calls.wait_for("speed", v);
  }
  const HistoryRange raw = calls.range("speed", -3600, 0);
  ASSERT_GE(raw.points.size(), 3u);
  const HistoryPoint &middle = raw.points[raw.points.size() - 2];
  const HistoryPoint &after = raw.points.back();
  ASSERT_EQ(middle.last, "2");
  // At the sample's own time, just after it, and just before the next.
  for (double t : {middle.time, middle.time + 1e-7, after.time - 1e-6}) {
    const HistoryAt at = calls.at("speed", t);
    EXPECT_EQ(at.result, 0);
    EXPECT_EQ(at.value, "2") << t;
    EXPECT_NEAR(at.time, middle.time, 1e-6);
    EXPECT_EQ(at.type, 1);
  }
  EXPECT_EQ(calls.at("speed", 0).value, "3");                         // 0: now
  EXPECT_EQ(calls.at("speed", raw.points[0].time - 1).result, -988);  // before the first
  EXPECT_EQ(calls.at("nothing", 0).result, -988);
  EXPECT_EQ(calls.range("nothing", -60, 0).result, -988);
}

TEST_F(ArchiveTest, RequestsOutsideTheRulesAreRefused) {
  auto vard = start_vard();
  HistoryCalls calls(endpoint());
  calls.create("speed", "1");
  calls.wait_for("speed", "1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string long_name(40, 'a');
  struct Case {
    const char *what;
    std::string procedure;
    Frames items;
    std::int32_t status, result;
  };
  const auto range = [](const std::string &name, double from, double to, int points, int limit) {
    return Frames{name, real_frame(from), real_frame(to), int32_frame(points), int32_frame(limit)};
  };
  const Case cases[] = {
      {"from after to", "history_range", range("speed", -10, -20, 0, 0), 0, -1000},
      {"too many points", "history_range", range("speed", -10, 0, 10001, 0), 0, -1000},
      {"negative points", "history_range", range("speed", -10, 0, -1, 0), 0, -1000},
      {"too long a limit", "history_range", range("speed", -10, 0, 0, 10001), 0, -1000},
      {"a time that is none", "history_range", range("speed", nan, 0, 0, 0), 0, -1000},
      {"a time past the archive's", "history_range", range("speed", -1e300, 0, 0, 0), 0, -1000},
      {"an empty name", "history_range", range("", -10, 0, 0, 0), 0, -1000},
      {"a name too long", "history_range", range(long_name, -10, 0, 0, 0), 0, -1000},
      {"an item missing", "history_range", {"speed", real_frame(0)}, -1000, 0},
      {"a real of 4 bytes", "history_at", {"speed", int32_frame(0)}, -1000, 0},
      {"at a time that is none", "history_at", {"speed", real_frame(nan)}, 0, -1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Frames r = calls.call(c.procedure, c.items);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(int32_of(r[0]), c.status);
    if (c.status == 0) {
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(int32_of(r[1]), c.result);
    } else {
      EXPECT_EQ(r.size(), 1u);
    }
  }
  // The server goes on answering.
  EXPECT_EQ(calls.range("speed", -60, 0).points.size(), 1u);
}

TEST_F(ArchiveTest, ALongRangeComesInPiecesNoneTwice) {
  auto vard = start_vard();
  HistoryCalls calls(endpoint());
  write_some(calls);
  const HistoryRange whole = calls.wait_for("speed", "40");
  std::vector<std::string> pieces;
  double from = -3600;
  for (int round = 0; round < 10; ++round) {
    const HistoryRange part = calls.range("speed", from, 0, 0, 10);
    ASSERT_EQ(part.result, 0);
    EXPECT_LE(part.points.size(), 10u);
    for (const HistoryPoint &p : part.points) pieces.push_back(p.last);
    if (part.next == 0) break;
    EXPECT_GT(part.next, part.points.back().time);
    from = part.next;
  }
  ASSERT_EQ(pieces.size(), whole.points.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i], whole.points[i].last);
}

TEST_F(ArchiveTest, FallingBehindKeepsTheLatestValueOfEachVariableAndSaysSo) {
  auto vard = start_vard({"--history-queue", "16"});
  HistoryCalls calls(endpoint());
  constexpr int kVariables = 200, kWrites = 20;
  for (int v = 0; v < kVariables; ++v) calls.create("v" + std::to_string(v), "0", 0);
  calls.wait_for("v" + std::to_string(kVariables - 1), "0");
  double start = 0;
  for (int v = 0; v < kVariables; ++v)
    start = std::max(start, calls.range("v" + std::to_string(v), -3600, 0).points.back().time);
  std::vector<std::pair<std::string, std::string>> writes;
  for (int round = 1; round <= kWrites; ++round) {
    for (int v = 0; v < kVariables; ++v)
      writes.emplace_back("v" + std::to_string(v), std::to_string(round));
  }
  calls.set_many(writes);
  // Every variable's last value arrives, and every value written is
  // counted: kept, or in the skipped of a value kept after it.
  for (int v = 0; v < kVariables; ++v) {
    const std::string name = "v" + std::to_string(v);
    calls.wait_for(name, std::to_string(kWrites));
    EXPECT_EQ(calls.counted(name, start).stood_for, kWrites) << name;
  }
  const auto status = calls.status();
  EXPECT_NE(status.at("skipped"), "0");
  EXPECT_NE(vard_log().find("history: archiving falls behind"), std::string::npos) << vard_log();
}

// A value that is not kept reloads at its initial value: the archive holds
// it from the start on, so any time before the start still answers 7.
TEST_F(ArchiveTest, AValueTheStartReloadsIsNeverBackdated) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "kill -9" : "stop");
    auto vard = start_vard();
    double written = 0;
    {
      HistoryCalls calls(endpoint());
      if (!killed) calls.create("gear", "0", 0);
      calls.set("gear", "7");
      written = calls.wait_for("gear", "7").points.back().time;
    }
    if (killed) {
      vard->signal(SIGKILL);
      ASSERT_TRUE(vard->wait(std::chrono::seconds(30)).has_value());
    } else {
      ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
    }
    const double stopped = now_seconds();
    vard = start_vard();
    HistoryCalls calls(endpoint());
    const HistoryRange r = calls.wait_for("gear", "0");
    EXPECT_GE(r.points.back().time, stopped);
    const HistoryAt between = calls.at("gear", (written + stopped) / 2);
    ASSERT_EQ(between.result, 0);
    EXPECT_EQ(between.value, "7");
    EXPECT_EQ(calls.at("gear", stopped).value, "7");
    ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
  }
}

TEST_F(ArchiveTest, KeptAcrossARestartWithoutDoubles) {
  auto vard = start_vard();
  std::size_t before_restart = 0;
  {
    HistoryCalls calls(endpoint());
    write_some(calls);
    before_restart = calls.wait_for("speed", "40").points.size();
  }
  ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
  vard = start_vard();
  {
    HistoryCalls calls(endpoint());
    // The store holds 40 as the archive does: the restart adds nothing.
    const auto status = calls.status();
    EXPECT_EQ(status.at("state"), "archiving");
    EXPECT_EQ(status.at("batches") == "0", status.at("written") == "0") << "figures agree";
    calls.set("speed", "41");
    const HistoryRange r = calls.wait_for("speed", "41");
    ASSERT_EQ(r.points.size(), before_restart + 1);
    EXPECT_EQ(r.points[before_restart - 1].last, "40");
  }
  ASSERT_EQ(stop_vard(*vard), 0) << vard_log();

  // Off: nothing is archived, and the procedures say so.
  vard = start_vard({"--history", "off"});
  HistoryCalls calls(endpoint());
  calls.set("speed", "42");
  EXPECT_EQ(calls.range("speed", -60, 0).result, -996);
  EXPECT_EQ(calls.at("speed", 0).result, -996);
  EXPECT_EQ(calls.status().at("state"), "off");
}

}  // namespace
}  // namespace varstore::testing
