// The archive through the clients: the C++ client (varstore/history.hpp, on
// the C calls) over both endpoints, and varctl history in its forms.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "history_calls.h"
#include "vard_fixture.h"
#include "varstore/history.hpp"

namespace varstore::testing {
namespace {

class HistoryClientsTest : public VardTest {
 protected:
  // speed: 0, then 1, 2, 3 each archived before the next; label: a text.
  void write_some() {
    HistoryCalls calls(endpoint());
    calls.create("speed", "0");
    // Waiting after each write keeps the stream from conflating them, so speed has exactly the
    // four samples that the tests count.
    calls.wait_for("speed", "0");
    for (const char *v : {"1", "2", "3"}) {
      calls.set("speed", v);
      calls.wait_for("speed", v);
    }
    // The comma and the quotes force the CSV output to quote and escape this value.
    calls.create("label", "a,\"b\"");
    calls.wait_for("label", "a,\"b\"");
  }
};

TEST_F(HistoryClientsTest, TheClientReadsRangesBucketsAndValuesOverEitherEndpoint) {
  auto vard = start_vard();
  write_some();
  // The archive is written once, before the loop, so both endpoints must give the same answers
  // from the same samples.
  for (const std::string &where : {endpoint(), "unix://" + dir() + "/local"}) {
    SCOPED_TRACE(where);
    ClientOptions options;
    options.endpoint = where;
    auto client = Client::open(options);
    ASSERT_TRUE(client) << client.code;
    const auto raw = history_range(client.value, "speed", -3600, 0);
    ASSERT_TRUE(raw) << raw.code;
    ASSERT_EQ(raw.value.points.size(), 4u);
    EXPECT_EQ(raw.value.type, VAR_TYPE_INT);
    // Points come oldest first, the definition's 0 at index 0, so index 2 holds "2".
    EXPECT_EQ(raw.value.points[2].last, "2");
    const auto cut = history_range(client.value, "speed", -3600, 0, 1);
    ASSERT_TRUE(cut);
    // Summed over the buckets, since even a request for one may return two when a bucket straddles
    // the range's start.
    std::int32_t samples = 0;
    for (const varstore::HistoryPoint &p : cut.value.points) samples += p.samples;
    EXPECT_EQ(samples, 4);
    EXPECT_EQ(cut.value.points.back().last, "3");
    const auto both =
        history_range(client.value, std::vector<std::string>{"speed", "label"}, -3600, 0);
    ASSERT_TRUE(both);
    EXPECT_EQ(both.value.at("label").points.at(0).last, "a,\"b\"");
    EXPECT_TRUE(std::isnan(both.value.at("label").points.at(0).min));
    // A sample's own time already belongs to it: asking at the second sample's time gives "1", not
    // the "0" before it.
    const auto at = history_at(client.value, "speed", raw.value.points[1].time);
    ASSERT_TRUE(at);
    EXPECT_EQ(at.value.value, "1");
    EXPECT_EQ(history_at(client.value, "nothing", 0).code, VAR_ERR_NOT_FOUND);
    // A from of 0 means now, which lies after a to of 60 seconds ago.
    EXPECT_EQ(history_range(client.value, "speed", 0, -60).code, VAR_ERR_PARAM);
    const auto status = history_status(client.value);
    ASSERT_TRUE(status);
    EXPECT_EQ(status.value.at(0), std::make_pair(std::string("state"), std::string("archiving")));
  }
  // Arguments that cannot travel are refused before anything is sent.
  auto client = Client::open({});
  varc_history_point *points = nullptr;
  std::int32_t count = 0;
  // Each of these two calls breaks one rule only: first a name of 40 characters, then a null where
  // the points should be returned.
  EXPECT_EQ(varc_history_range(client.value.handle(), std::string(40, 'a').c_str(), 0, 0, 0, 0,
                               &points, &count, nullptr, nullptr),
            VAR_ERR_PARAM);
  EXPECT_EQ(varc_history_range(client.value.handle(), "speed", 0, 0, 0, 0, nullptr, &count, nullptr,
                               nullptr),
            VAR_ERR_PARAM);
}

TEST_F(HistoryClientsTest, VarctlPrintsRangesAsTextCsvAndJson) {
  auto vard = start_vard();
  write_some();
  const RunResult csv = varctl({"history", "speed", "label", "--since", "1h", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // rfind from position 0 can match only at the start, so this demands that the header and the
  // first speed row open the output.
  EXPECT_EQ(csv.out.rfind("name,time,value,skipped\nspeed,", 0), 0u) << csv.out;
  // The last speed row, value 3 with none skipped, runs straight into the label rows: the header
  // is not repeated for a second variable.
  EXPECT_NE(csv.out.find(",3,0\nlabel,"), std::string::npos) << csv.out;
  // CSV doubles a quote inside a quoted field, so a,"b" is printed as "a,""b""".
  EXPECT_NE(csv.out.find(",\"a,\"\"b\"\"\",0\n"), std::string::npos) << csv.out;

  const RunResult json = varctl({"history", "speed", "--points", "500", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["speed"]["type"], "int");
  // How the samples fall into the 500 buckets depends on timing; their sum does not.
  std::int64_t samples = 0;
  for (const auto &p : parsed["speed"]["points"]) samples += p["samples"].get<std::int64_t>();
  EXPECT_EQ(samples, 4);
  EXPECT_EQ(parsed["speed"]["points"].back()["last"], "3");
  // Times have six decimals at most, as the raw ones do.
  const RunResult raw = varctl({"history", "speed", "--json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const nlohmann::json raw_parsed = nlohmann::json::parse(raw.out);
  for (const auto &p : raw_parsed["speed"]["points"]) {
    const std::string t = p["time"].dump();
    const auto dot = t.find('.');
    // Counts the digits after the point: "12.345" has size 6 and its point at 2, which leaves 6 -
    // 2 - 1 = 3. A time without a point passes.
    EXPECT_TRUE(dot == std::string::npos || t.size() - dot - 1 <= 6) << t;
  }
  // The --at line's UTC time and its seconds show one rounding.
  const RunResult line = varctl({"history", "speed", "--at", "-0"});
  ASSERT_EQ(line.status, 0) << line.err;
  // Anchors both readings of the time: the six characters before the Z are the microseconds, and
  // the seconds stand between the brackets. In "Z (12.345678)" z is 0 and close is 12, so 12 - 0 -
  // 3 = 9 characters are taken from index 3. Rounding the two forms separately could make their
  // last six digits differ.
  const auto z = line.out.find("Z (");
  ASSERT_NE(z, std::string::npos) << line.out;
  const auto close = line.out.find(')', z);
  const std::string utc_micros = line.out.substr(z - 6, 6);
  const std::string seconds = line.out.substr(z + 3, close - z - 3);
  EXPECT_EQ(seconds.substr(seconds.size() - 6), utc_micros) << line.out;

  const RunResult at = varctl({"history", "speed", "--at", "-0", "--csv"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_NE(at.out.find(",int,3\n"), std::string::npos) << at.out;

  struct Case {
    std::vector<std::string> args;
    int status;
    const char *said;
  };
  // A name the archive does not know ends with status 1; arguments that are malformed, out of
  // range or in conflict end with 2, and the message must name the option or the conflict. 10001
  // points is one more than the most the archive accepts.
  const Case wrong[] = {
      {{"history", "nothing"}, 1, "not found"},
      {{"history", "speed", "--since", "3w"}, 2, "--since"},
      {{"history", "speed", "--from", "yesterday"}, 2, "--from"},
      {{"history", "speed", "--points", "10001"}, 2, "--points"},
      {{"history", "speed", "--csv", "--json"}, 2, "excludes"},
      {{"history", "speed", "--since", "-5m"}, 2, "--since"},
      {{"history", "speed", "--since", "1h", "--at", "-1"}, 2, "--at"},
      {{"history", "speed", "--at", "-1", "--points", "5"}, 2, "--at"},
      {{"history", "speed", "--since", "1h", "--from", "-2h"}, 2, "--since"},
  };
  for (const Case &c : wrong) {
    SCOPED_TRACE(c.args.back());
    const RunResult run = varctl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace varstore::testing
