// An operator's acts on an alarm reach vard the same through every front
// end: an acknowledge and a shelve through ZeroMQ, the local endpoint, the
// web face and the NATS subjects each record who did it and why, and the
// bridge keeps the alarm's state under its own key in the bucket.  One vard
// process each, reached as a client reaches it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "fleet/names.h"
#include "fleet_helpers.h"
#include "fleet_host.h"
#include "nats_cluster.h"
#include "temp_dir.h"
#include "varstore/client.h"
#include "varstore/varstore.h"

namespace fleet_test {
namespace {

using nlohmann::json;

// kZeroMq and kLocal share the client library and differ only in the endpoint SetUp opens; kHttp
// goes through curl and kNats through request subjects.
enum class FrontEnd { kZeroMq, kLocal, kHttp, kNats };

struct Case {
  FrontEnd front_end;
  const char *name;
  const char *recorded_user;  // what the front end records for the user "ann"
};

constexpr Case kCases[] = {
    {FrontEnd::kZeroMq, "zeromq", "ann"},
    {FrontEnd::kLocal, "local", "ann"},
    // The web face's writes are the token holder's: "web", and the name given.
    {FrontEnd::kHttp, "http", "web:ann"},
    {FrontEnd::kNats, "nats", "ann"},
};

// GoogleTest finds this overload by argument lookup and prints the case's name in messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

constexpr const char *kHost = "alarmhost";
constexpr const char *kToken = "alarm-front-end-token-0123";

// Encodes v as four bytes, lowest first, whatever the machine's byte order: 600 is 0x258 and gives
// 58 02 00 00. The cast to unsigned keeps the shift free of sign extension.
std::string i32(std::int32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
  return out;
}

// Each case gets its own cluster, host and client. Only act() goes through the front end under
// test; row() and bucket_alarm() read over NATS in every case, so the four front ends are judged
// by the same view.
class AlarmFrontEnds : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.wait_ready());
    nc_ = cluster_.connect();
    ASSERT_NE(nc_, nullptr);
    const std::string token_file = scratch_.file("token");
    varstore::testing::write_file(token_file, kToken);
    chmod(token_file.c_str(), 0600);
    // Port 0 lets the system pick a free port, so the real address is known only after the start
    // and is asked from the host below.
    ASSERT_TRUE(host_.start({"--nats", cluster_.urls(), "--nats-host", kHost, "--http",
                             "127.0.0.1:0", "--http-write", "--http-token-file", token_file}))
        << host_.log();
    url_ = host_.web_url();
    ASSERT_FALSE(url_.empty()) << host_.output();
    varc_options options{};
    // options.endpoint only points at this string, so it has to be a named variable that lives
    // until varc_open has returned, not a temporary.
    const std::string endpoint =
        GetParam().front_end == FrontEnd::kLocal ? host_.local_endpoint() : host_.endpoint();
    options.endpoint = endpoint.c_str();
    options.timeout_ms = 30000;
    ASSERT_EQ(varc_open(&options, &client_), VAR_OK);
    // The fixture makes no variable called x: the wait is for a reply that has an id field, which
    // shows that the bridge serves its subjects. The tests can then call without retrying.
    ASSERT_TRUE(wait_until([&] {
      return nats_call("get_var_id", {{"name", "x"}}).contains("id");
    })) << host_.log();
  }
  void TearDown() override {
    varc_close(client_);
    host_.stop();
    // TearDown also runs when an ASSERT ended SetUp early, so the connection may still be null.
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }

  // No reply becomes an empty object, so value() in the callers yields their default and
  // contains() is false. The last argument of parse turns off exceptions for text that isn't JSON.
  json nats_call(const std::string &procedure, const json &body) {
    const std::string reply =
        request(nc_, "vs." + std::string(kHost) + ".rpc." + procedure, body.dump());
    return reply.empty() ? json::object() : json::parse(reply, nullptr, false);
  }

  // An alarm procedure through the client: its result and message.
  std::pair<int, std::string> client_call(const char *procedure,
                                          const std::vector<std::string> &items) {
    // The request items point into the strings of `items` without owning them; the caller's vector
    // must outlive the varc_call below.
    std::vector<varc_item> request;
    for (const std::string &item : items)
      request.push_back({item.data(), static_cast<int>(item.size())});
    std::vector<std::string> reply;
    // The callback is a plain function pointer and can't capture, so the reply vector travels
    // through ctx. Each call of it appends one part of the reply.
    const int status = varc_call(
        client_, procedure, request.data(), static_cast<int>(request.size()),
        [](void *ctx, const void *data, int size) {
          static_cast<std::vector<std::string> *>(ctx)->emplace_back(
              static_cast<const char *>(data), static_cast<size_t>(size));
        },
        &reply);
    // A well-formed reply has exactly two parts: a result of four bytes, then the message.
    if (status != 0 || reply.size() != 2 || reply[0].size() != 4) return {status, "bad reply"};
    std::int32_t result = 0;
    std::memcpy(&result, reply[0].data(), 4);
    return {result, reply[1]};
  }

  // Acknowledges or shelves (for `seconds`) through the front end under test.
  int act(const std::string &verb, const std::string &comment, int seconds = 0) {
    // The front ends answer in different forms: a result code, an HTTP status or a JSON field.
    // Each branch turns its own into a VAR_ code so that the test can compare them alike.
    switch (GetParam().front_end) {
      case FrontEnd::kZeroMq:
      case FrontEnd::kLocal:
        return verb == "ack"
                   ? client_call("alarm_ack", {"speed", "ann", comment}).first
                   : client_call("alarm_shelve", {"speed", i32(seconds), "ann", comment}).first;
      case FrontEnd::kHttp: {
        json body = {{"user", "ann"}, {"comment", comment}};
        if (verb == "shelve") body["seconds"] = seconds;
        // curl drops the response body and prints the status code alone, so post.out is just "200"
        // on success.
        const auto post = varstore::testing::run_program(
            {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
             std::string("X-Varstore-Token: ") + kToken, "-H", "Content-Type: application/json",
             "--data", body.dump(), url_ + "api/v1/alarms/speed/" + verb},
            {}, scratch_.path().string());
        // The exact error is lost over HTTP: whatever isn't 200 becomes VAR_ERR_PARAM. A test can
        // therefore check a refusal only as "not VAR_OK".
        return post.out == "200" ? VAR_OK : VAR_ERR_PARAM;
      }
      case FrontEnd::kNats: {
        json body = {{"name", "speed"}, {"user", "ann"}, {"comment", comment}};
        if (verb == "shelve") body["seconds"] = seconds;
        return nats_call(verb == "ack" ? "alarm_ack" : "alarm_shelve", body)
            .value("result", VAR_ERR_PARAM);
      }
    }
    return VAR_ERR_PARAM;
  }

  // The row of "speed" in the alarm list, or an empty object when it isn't there, so that a wait
  // can poll before the alarm exists.
  json row() {
    const json list = nats_call("alarm_list", {{"all", 1}});
    for (const json &r : list.value("alarms", json::array())) {
      if (r.value("name", "") == "speed") return r;
    }
    return json::object();
  }

  // The bridge's record of the alarm. A missing key gives an empty object, which is what the
  // test's last wait looks for after the removal.
  json bucket_alarm() {
    const Values values = bucket_values(nc_, varstore::fleet::default_bucket(kHost));
    const auto it = values.find(std::string(varstore::fleet::kAlarmKeyPrefix) + "speed");
    return it == values.end() ? json::object() : json::parse(it->second, nullptr, false);
  }

  // Members are destroyed in reverse order: the host goes before the folder and the cluster it
  // uses.
  NatsCluster cluster_;
  test_support::TempDir scratch_{"alarmfronts"};
  FleetHost host_{kHost};
  natsConnection *nc_ = nullptr;
  varc_client *client_ = nullptr;
  std::string url_;
};

TEST_P(AlarmFrontEnds, AcknowledgeAndShelveRecordWhoAndWhyAndReachTheBucket) {
  var_info info{};
  std::strncpy(info.name, "speed", sizeof info.name - 1);
  std::strncpy(info.initval, "1500", sizeof info.initval - 1);
  std::int32_t id = 0;
  ASSERT_EQ(varc_create_var(client_, &info, &id), VAR_OK);
  ASSERT_EQ(
      nats_call("alarm_set", {{"name", "speed"}, {"definition", "hi=1600"}}).value("result", -1),
      VAR_OK);
  // 1700 passes the limit of hi=1600, while the initial 1500 did not, so this write raises the
  // alarm. The state is then awaited in vard first and in the bucket second, because the bridge
  // copies it later.
  ASSERT_EQ(varc_set_var(client_, "speed", "1700"), VAR_OK);
  ASSERT_TRUE(wait_until([&] { return row().value("state", "") == "active_unacked"; }))
      << row().dump();
  ASSERT_TRUE(wait_until([&] { return bucket_alarm().value("state", "") == "active_unacked"; }))
      << bucket_alarm().dump();

  const std::string user = GetParam().recorded_user;
  ASSERT_EQ(act("ack", "pump checked"), VAR_OK);
  // Read once, with no wait: the acknowledge must be in the row by the time act() has returned.
  json r = row();
  EXPECT_EQ(r.value("state", ""), "active_acked");
  EXPECT_EQ(r.value("by", ""), user);
  EXPECT_EQ(r.value("comment", ""), "pump checked");

  ASSERT_EQ(act("shelve", "sensor swap", 600), VAR_OK);
  r = row();
  EXPECT_EQ(r.value("shelved_by", ""), user);
  EXPECT_EQ(r.value("shelved_why", ""), "sensor swap");
  // The default "0" makes a missing field fail as well as a shelve that has no end.
  EXPECT_NE(r.value("shelved_until", "0"), "0");

  // A shelve out of range is refused through every front end alike.
  EXPECT_NE(act("shelve", "too long", 100 * 24 * 3600), VAR_OK);

  ASSERT_TRUE(wait_until([&] { return bucket_alarm().value("shelved", false); }))
      << bucket_alarm().dump();
  // The row keeps the acknowledge and the shelve apart, but the bucket's record has one user and
  // one comment, those of the latest accepted act. "sensor swap" here also shows that the refused
  // "too long" shelve left no trace.
  const json kept = bucket_alarm();
  EXPECT_EQ(kept.value("state", ""), "active_acked");
  EXPECT_EQ(kept.value("user", ""), user);
  EXPECT_EQ(kept.value("comment", ""), "sensor swap");
  EXPECT_EQ(kept.value("condition", ""), "hi");

  // A definition removed takes its key out of the bucket.
  ASSERT_EQ(nats_call("alarm_remove", {{"name", "speed"}}).value("result", -1), VAR_OK);
  EXPECT_TRUE(wait_until([&] { return bucket_alarm().empty(); })) << bucket_alarm().dump();
}

// The key of an alarm whose definition went while vard was away leaves the
// bucket once the bridge has compared it with the store; a kept one stays.
TEST(AlarmKeys, AKeyOfAnAlarmGoneWhileVardWasAwayIsDeleted) {
  NatsCluster cluster;
  ASSERT_TRUE(cluster.wait_ready());
  natsConnection *nc = cluster.connect();
  ASSERT_NE(nc, nullptr);
  FleetHost host(kHost);
  const std::vector<std::string> flags = {"--nats", cluster.urls(), "--nats-host", kHost};
  ASSERT_TRUE(host.start(flags)) << host.log();
  // Returns the call's result code, or -1 when there was no reply or no result in it.
  const auto call = [&](const std::string &procedure, const json &body) {
    const std::string reply =
        request(nc, "vs." + std::string(kHost) + ".rpc." + procedure, body.dump());
    return json::parse(reply.empty() ? "{}" : reply, nullptr, false).value("result", -1);
  };
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto &[key, value] : bucket_values(nc, varstore::fleet::default_bucket(kHost))) {
      if (key.starts_with(varstore::fleet::kAlarmKeyPrefix)) out.push_back(key);
    }
    return out;
  };
  // Only the first create is retried, since nothing answers the subject until the bridge has
  // connected. Once it has succeeded, the calls below are made once.
  ASSERT_TRUE(wait_until([&] {
    return call("create_var", {{"name", "kept"}, {"initval", "1"}}) == VAR_OK;
  }));
  ASSERT_EQ(call("create_var", {{"name", "gone"}, {"initval", "1"}}), VAR_OK);
  ASSERT_EQ(call("alarm_set", {{"name", "kept"}, {"definition", "hi=5"}}), VAR_OK);
  ASSERT_EQ(call("alarm_set", {{"name", "gone"}, {"definition", "hi=5"}}), VAR_OK);
  // Compared as an ordered list, so this must follow the order in which bucket_values gives the
  // keys: gone before kept.
  const std::vector<std::string> both = {"vs.alarm.gone", "vs.alarm.kept"};
  ASSERT_TRUE(wait_until([&] { return keys() == both; }));
  ASSERT_EQ(host.stop(), 0) << host.log();

  // Away: a definition file that holds the one alarm only.
  ASSERT_TRUE(host.start({})) << host.log();  // without the bridge
  ASSERT_EQ(host.local({"alarm", "remove", "gone"}).status, 0) << host.log();
  ASSERT_EQ(host.stop(), 0);
  // Both keys are still there after the removal, because no bridge ran during it. The deletion
  // awaited below is therefore the work of the restarted bridge.
  ASSERT_EQ(keys(), both);

  // The same flags as at first, so the bridge comes back to the same bucket.
  ASSERT_TRUE(host.start(flags)) << host.log();
  EXPECT_TRUE(wait_until([&] { return keys() == std::vector<std::string>{"vs.alarm.kept"}; }))
      << host.log();
  host.stop();
  natsConnection_Destroy(nc);
}

INSTANTIATE_TEST_SUITE_P(EveryFrontEnd, AlarmFrontEnds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // Ends the test's name with the case's name, as in /zeromq instead of
                           // /0. GoogleTest needs these names unique and made of letters, digits
                           // and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace fleet_test
