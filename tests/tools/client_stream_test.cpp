// Subscriptions of the C++ client against a running vard, over the ZeroMQ
// events endpoint and over the local endpoint: the same promises on both
// (snapshot then changes in order with their fields, patterns and deadband,
// a restart told as stopped then a resync with a fresh snapshot), and what
// only the local endpoint has (the default choice, a refusal with its
// reason, varctl watch through it).
#include <string>
#include <vector>

#include "vard_fixture.h"
#include "varstore/client.hpp"

namespace varstore::testing {
namespace {

enum class Transport { kZeroMq, kLocal };

constexpr int kWaitMs = 20'000;

class ClientStream : public VardTest, public ::testing::WithParamInterface<Transport> {
 protected:
  std::string local() const { return "unix://" + dir() + "/local"; }
  std::string stream_endpoint() const {
    return GetParam() == Transport::kLocal ? local() : "ipc://" + dir() + "/events";
  }
  Client client() {
    ClientOptions options;
    options.endpoint = endpoint();
    options.timeout_ms = kWaitMs;
    auto opened = Client::open(options);
    EXPECT_TRUE(opened.ok()) << opened.value.last_error();
    return std::move(opened.value);
  }
  Subscription subscribe(std::vector<std::string> patterns = {}, double deadband = 0) {
    SubscribeOptions o;
    o.connection.endpoint = stream_endpoint();
    o.connection.timeout_ms = kWaitMs;
    o.patterns = std::move(patterns);
    o.deadband = deadband;
    auto opened = Subscription::open(o);
    EXPECT_TRUE(opened.ok()) << varc_open_error();
    EXPECT_EQ(opened.value.endpoint(), stream_endpoint());
    return std::move(opened.value);
  }
};

Event next(Subscription &sub) {
  auto e = sub.next(kWaitMs);
  EXPECT_TRUE(e.ok()) << "no event: " << sub.error();
  return e.value;
}

// The snapshot's entries by name, up to its synced.
std::vector<Event> snapshot(Subscription &sub) {
  std::vector<Event> entries;
  for (Event e = next(sub); e.kind != VARC_EVENT_SYNCED; e = next(sub)) {
    if (e.kind != VARC_EVENT_CURRENT) {
      ADD_FAILURE() << "a " << e.word() << " within the snapshot";
      break;
    }
    entries.push_back(e);
  }
  return entries;
}

TEST_P(ClientStream, SnapshotThenEveryChangeInOrderWithItsFields) {
  auto vard = start_vard();
  Client c = client();
  ASSERT_TRUE(c.create_var("speed", "motor", "10", false).ok());
  Subscription sub = subscribe();
  const std::vector<Event> current = snapshot(sub);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].name, "speed");
  EXPECT_EQ(current[0].value, "10");
  EXPECT_EQ(current[0].desc, "motor");

  const auto made = c.create_var("ready", "", "0", true);
  ASSERT_TRUE(made.ok());
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(c.set_var("speed", std::to_string(i)).ok());
  const Event defined = next(sub);
  EXPECT_EQ(defined.kind, VARC_EVENT_DEFINE);
  EXPECT_EQ(defined.name, "ready");
  EXPECT_EQ(defined.id, made.value);
  EXPECT_TRUE(defined.persist);
  // Values may be conflated, never reordered: the last one always comes.
  std::uint64_t seq = defined.seq;
  int last = 0;
  while (last != 50) {
    const Event e = next(sub);
    ASSERT_EQ(e.kind, VARC_EVENT_VALUE) << e.word();
    EXPECT_EQ(e.name, "speed");
    EXPECT_GT(e.seq, seq);
    seq = e.seq;
    const int value = std::stoi(e.value);
    EXPECT_GT(value, last);
    last = value;
    EXPECT_GT(e.time_ns, 0);
  }
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_P(ClientStream, PatternsAndDeadbandChooseWhatComes) {
  auto vard = start_vard();
  Client c = client();
  for (const char *name : {"motor_a", "motor_b", "pump"}) {
    ASSERT_TRUE(c.create_var(name, "", "0", false).ok());
  }
  Subscription sub = subscribe({"motor_*"}, 5);
  EXPECT_EQ(snapshot(sub).size(), 2u);
  // Within the band of the last value sent: not sent; beyond it: sent
  // (values written meanwhile may be conflated into a later one).
  for (const char *value : {"3", "4", "9", "12", "20"}) {
    ASSERT_TRUE(c.set_var("pump", value).ok());
    ASSERT_TRUE(c.set_var("motor_a", value).ok());
  }
  int sent = 0;
  while (sent != 20) {
    const Event e = next(sub);
    ASSERT_EQ(e.kind, VARC_EVENT_VALUE) << e.word();
    ASSERT_EQ(e.name, "motor_a");
    const int value = std::stoi(e.value);
    EXPECT_GT(value - sent, 5) << "sent " << sent << ", then " << value;
    sent = value;
  }
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_P(ClientStream, ARestartIsToldAsStoppedThenAResyncWithAFreshSnapshot) {
  auto vard = start_vard();
  {
    Client c = client();
    ASSERT_TRUE(c.create_var("kept", "", "1", true).ok());
  }
  Subscription sub = subscribe();
  const std::vector<Event> before = snapshot(sub);
  ASSERT_EQ(before.size(), 1u);
  const std::uint64_t first_run = before[0].run_id;
  ASSERT_EQ(stop_vard(*vard), 0);
  Event e = next(sub);
  EXPECT_EQ(e.kind, VARC_EVENT_STOPPED) << e.word();
  vard = start_vard();
  {
    Client c = client();
    ASSERT_TRUE(c.set_var("kept", "2").ok());
  }
  // Anything before the resync belongs to the stopped run.
  do {
    e = next(sub);
  } while (e.kind != VARC_EVENT_RESYNC && e.kind != 0);
  EXPECT_EQ(e.reason, VARC_RESYNC_RESTART);
  EXPECT_NE(e.run_id, first_run);
  const std::vector<Event> fresh = snapshot(sub);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].name, "kept");
  EXPECT_NE(fresh[0].run_id, first_run);
  EXPECT_EQ(stop_vard(*vard), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientStream,
                         ::testing::Values(Transport::kZeroMq, Transport::kLocal),
                         [](const ::testing::TestParamInfo<Transport> &info) {
                           return info.param == Transport::kLocal ? "local" : "zeromq";
                         });

class LocalStream : public VardTest {};

// Without an endpoint the subscription takes the local endpoint, as calls
// do, and varctl watch follows it.
TEST_F(LocalStream, TheDefaultIsTheLocalEndpointForSubscriptionsAndWatch) {
  auto vard = start_vard();
  const std::string local = "unix://" + dir() + "/local";
  ASSERT_EQ(varctl({"create", "ready", "--init", "7"}).status, 0) << vard_log();
  const RunResult watched = varctl({"watch", "--count", "1", "--timeout", "20", "ready"});
  EXPECT_EQ(watched.status, 0) << watched.err;
  EXPECT_NE(watched.out.find("7"), std::string::npos) << watched.out;
  const RunResult given =
      varctl({"watch", "--endpoint", local, "--count", "1", "--timeout", "20", "ready"});
  EXPECT_EQ(given.status, 0) << given.err;

  // In this process: the same rule, under the fixture's environment.
  for (const auto &[name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
  SubscribeOptions o;
  o.connection.timeout_ms = kWaitMs;
  o.patterns = {"ready"};
  auto opened = Subscription::open(o);
  ASSERT_TRUE(opened.ok()) << varc_open_error();
  EXPECT_EQ(opened.value.endpoint(), local);
  const Event e = next(opened.value);
  EXPECT_EQ(e.kind, VARC_EVENT_CURRENT);
  EXPECT_EQ(e.value, "7");
  EXPECT_EQ(stop_vard(*vard), 0);
}

// A full local endpoint refuses the subscriber with its reason; the
// subscription says it and gets in once there is room.
TEST_F(LocalStream, ARefusalIsToldWithTheServersReasonAndTriedAgain) {
  set_env("VARSTORE_RPC_MAX_CONNECTIONS", "1");
  auto vard = start_vard();
  const std::string local = "unix://" + dir() + "/local";
  SubscribeOptions o;
  o.connection.endpoint = local;
  o.connection.timeout_ms = kWaitMs;
  Subscription first = Subscription::open(o).value;
  ASSERT_EQ(next(first).kind, VARC_EVENT_SYNCED) << first.error();
  Subscription second = Subscription::open(o).value;
  ASSERT_TRUE(second.is_open());
  EXPECT_EQ(second.next(1500).code, VARC_ERR_TIMEOUT);
  EXPECT_NE(second.error().find("connection limit"), std::string::npos) << second.error();
  first = Subscription();
  EXPECT_EQ(next(second).kind, VARC_EVENT_SYNCED) << second.error();
  EXPECT_EQ(stop_vard(*vard), 0);
}

}  // namespace
}  // namespace varstore::testing
