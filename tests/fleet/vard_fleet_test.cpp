// vard processes bridging to a real three-server cluster, reached with
// varctl --nats: two hosts, restarts, permissions per host, TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "fleet/bucket_reader.h"
#include "fleet_helpers.h"
#include "fleet_host.h"
#include "nats_cluster.h"
#include "temp_dir.h"
#include "varstore/client.h"

namespace fleet_test {
namespace {

using nlohmann::json;
using varstore::testing::RunResult;

// Drops line ends alone, so other trailing blanks still count in a comparison: "99\r\n" has its
// last other character at 1 and gives the first 2 characters. Text made of nothing but line ends
// gives "".
std::string trimmed(const std::string &text) {
  const auto end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Waits until the bucket holds exactly `want`.
void expect_bucket(NatsCluster &cluster, const std::string &bucket, const Values &want) {
  // One connection serves all the polls. A failed assertion here leaves this helper, not the test
  // that called it.
  natsConnection *nc = cluster.connect();
  ASSERT_NE(nc, nullptr);
  Values got;
  const bool same = wait_until(
      [&] {
        // Kept outside the lambda, so the message below shows the last read. Equality covers both
        // directions: a leftover key fails as surely as a missing one.
        got = bucket_values(nc, bucket);
        return got == want;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(same) << bucket << ":\n" << differences(want, got);
  natsConnection_Destroy(nc);
}

// `more` goes last, after the flags that every bridged host in these tests shares.
std::vector<std::string> bridge_flags(const NatsCluster &cluster, const std::string &host,
                                      const std::vector<std::string> &more = {}) {
  std::vector<std::string> flags = {"--nats", cluster.urls(),     "--nats-host",
                                    host,     "--nats-heartbeat", "1"};
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

// The bucket's revision of each key.
std::map<std::string, uint64_t> revisions(NatsCluster &cluster, const std::string &bucket) {
  // Unlike bucket_values, this keeps deleted keys and the presence key. A failed read gives an
  // empty map, on which the callers' at() throws instead of comparing nothing.
  std::map<std::string, uint64_t> out;
  natsConnection *nc = cluster.connect();
  jsCtx *js = nullptr;
  if (nc != nullptr && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    std::string error;
    if (auto entries = varstore::fleet::read_bucket(js, bucket, 5000, &error))
      for (const auto &[key, e] : *entries) out[key] = e.revision;
    jsCtx_Destroy(js);
  }
  if (nc != nullptr) natsConnection_Destroy(nc);
  return out;
}

// Gives each test a fresh three-server cluster. The hosts are locals of the test body, so they are
// gone before the fixture takes the cluster down.
class FleetVard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster_.wait_ready()); }
  RunResult remote(const std::string &host, const std::vector<std::string> &args,
                   const std::vector<std::string> &auth = {}) {
    // Connection options come first, then the login, then the command with its own arguments. The
    // call runs in the scratch folder with no local endpoint set, so the host is reached through
    // NATS or not at all.
    std::vector<std::string> argv = {"--nats", cluster_.urls(), "--host", host};
    argv.insert(argv.end(), auth.begin(), auth.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return FleetHost::varctl(argv, scratch_.path().string());
  }
  // Until the host's bridge has compared bucket and store and has nothing
  // left to put.
  bool settled(const std::string &host) {
    return wait_until([&] {
      const RunResult r = remote(host, {"status", "--json"});
      // Parsing without exceptions turns broken output into a value that is not an object, which
      // counts as not settled yet. The contains check must come before the lookup, because a const
      // json cannot add a missing key.
      const json s = json::parse(r.out, nullptr, false);
      if (r.status != 0 || !s.is_object() || !s.contains("status")) return false;
      const json &b = s["status"];
      // The defaults are picked to fail: a missing "waiting" reads as 1, a missing "syncs" as 0,
      // so an incomplete answer is never taken for a settled bridge.
      return b.value("connected", false) && b.value("syncs", 0) >= 1 &&
             b.value("waiting", 1) == 0 && b.value("in_flight", 1) == 0;
    });
  }
  test_support::TempDir scratch_{"fleet-varctl"};
  NatsCluster cluster_;
};

// Both hosts share one cluster, and each bucket is compared exactly, so a value that strayed into
// the other host's bucket would fail the test. Later steps build on earlier values: speed stays 99
// from the local set on, and ready goes from 0 to 1 through NATS.
TEST_F(FleetVard, TwoHostsEachKeepTheirOwnBucketAndAreReachedThroughNats) {
  FleetHost a("a"), b("b");
  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a", {"--http", "0"}))) << a.log();
  ASSERT_TRUE(b.start(bridge_flags(cluster_, "b"))) << b.log();
  ASSERT_EQ(a.local({"create", "speed", "--init", "1"}).status, 0);
  ASSERT_EQ(a.local({"set", "speed", "99"}).status, 0);
  ASSERT_EQ(b.local({"create", "ready", "--init", "0"}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"speed", "99"}});
  expect_bucket(cluster_, "VS_b", {{"ready", "0"}});

  // A set through NATS reaches host b, and its reply carries the revision.
  RunResult set = remote("b", {"set", "ready", "1", "--json"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(json::parse(set.out)["revision"].is_number_unsigned()) << set.out;
  // Asks vard itself, which shows that the write reached the store and not just the bucket.
  EXPECT_EQ(trimmed(b.local({"get", "ready"}).out), "1");
  expect_bucket(cluster_, "VS_b", {{"ready", "1"}});

  // Reads come from the bucket.
  RunResult get = remote("a", {"get", "speed"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(trimmed(get.out), "99");
  RunResult missing = remote("a", {"get", "nothing"});
  // An unknown key on a reachable host gives 1; the host that does not run, at the end, gives 3.
  EXPECT_EQ(missing.status, 1);
  // Nobody changes speed during the watch, so the single value it waits for has to be the one
  // already there.
  RunResult watch = remote("a", {"watch", "speed", "--count", "1", "--json", "--timeout", "30"});
  ASSERT_EQ(watch.status, 0) << watch.err;
  EXPECT_EQ(json::parse(watch.out)["value"], "99") << watch.out;
  RunResult list = remote("a", {"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Host a has one variable, so the whole output parses as one object. The create call named no
  // type, only the initial value 1.
  EXPECT_EQ(json::parse(trimmed(list.out))["type"], "int") << list.out;
  RunResult status = remote("a", {"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["status"]["connected"], true) << status.out;

  // The web face's /metrics shows the bridge.
  const std::string out = a.output();
  const auto at = out.find("web face at ");
  ASSERT_NE(at, std::string::npos) << out;
  // The same cut as in FleetHost::web_url: 12 characters of marker, then up to the line end. The
  // slash is added further down when it is missing.
  const std::string url = trimmed(out.substr(at + 12, out.find('\n', at) - at - 12));
  const RunResult metrics = varstore::testing::run_program(
      {"/usr/bin/curl", "-sS", url + (url.back() == '/' ? "" : "/") + "metrics"}, {},
      scratch_.path().string());
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  // This figure is matched with its value, the next by name alone, since the number waiting may
  // vary.
  EXPECT_NE(metrics.out.find("vard_nats_connected 1"), std::string::npos) << metrics.out;
  EXPECT_NE(metrics.out.find("vard_nats_values_waiting"), std::string::npos) << metrics.out;

  // A host that does not run: no responders, exit 3.
  EXPECT_EQ(remote("nohost", {"set", "x", "1"}).status, 3);
}

// Takes one host through three runs, with the middle one unbridged and on another file. The bucket
// still holds the first run's values when the third starts, so that start has to cover all four
// cases: keep is equal, change goes from 1 to 2, new is added and gone is deleted.
TEST_F(FleetVard, RestartSyncsChangedNewAndRemovedVariables) {
  FleetHost a("a");
  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a"))) << a.log();
  for (const char *name : {"keep", "change", "gone"})
    ASSERT_EQ(a.local({"create", name, "--init", "1", "--persist"}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"keep", "1"}, {"change", "1"}, {"gone", "1"}});
  ASSERT_EQ(a.stop(), 0) << a.log();

  // While the host is away from NATS its variable file changes: another
  // file where "change" differs, "new" exists and "gone" does not.
  const std::string other = a.dir() + "/other.dat";
  ASSERT_TRUE(a.start({}, other)) << a.log();
  ASSERT_EQ(a.local({"create", "keep", "--init", "1", "--persist"}).status, 0);
  ASSERT_EQ(a.local({"create", "change", "--init", "2", "--persist"}).status, 0);
  ASSERT_EQ(a.local({"create", "new", "--init", "3", "--persist"}).status, 0);
  ASSERT_EQ(a.stop(), 0);

  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a"), other)) << a.log();
  expect_bucket(cluster_, "VS_a", {{"keep", "1"}, {"change", "2"}, {"new", "3"}});
  // A set after the comparison shows that the bridge still follows single changes once the start
  // is dealt with.
  ASSERT_EQ(a.local({"set", "new", "4"}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"keep", "1"}, {"change", "2"}, {"new", "4"}});
}

// Equal values cannot show whether a key was written again, but revisions can: each put to a
// bucket gives its key a new one. So keep must have the same revision before and after the
// restart, and change a different one.
TEST_F(FleetVard, ARestartPutsOnlyTheVariablesThatDiffer) {
  FleetHost a("a");
  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a"))) << a.log();
  for (const char *name : {"keep", "change"})
    ASSERT_EQ(a.local({"create", name, "--init", "1", "--persist"}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"keep", "1"}, {"change", "1"}});
  // The revisions are a baseline only when no put is under way; a late one would look like a put
  // made by the restart.
  ASSERT_TRUE(settled("a"));
  const auto before = revisions(cluster_, "VS_a");
  ASSERT_EQ(a.stop(), 0) << a.log();
  // A change made while the host is away from NATS.
  ASSERT_TRUE(a.start({})) << a.log();
  // Made on the same var.dat but without the bridge, so the bucket still says 1 at the next start.
  ASSERT_EQ(a.local({"set", "change", "2"}).status, 0);
  ASSERT_EQ(a.stop(), 0) << a.log();

  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a"))) << a.log();
  expect_bucket(cluster_, "VS_a", {{"keep", "1"}, {"change", "2"}});
  // The bucket may hold the right values while a needless put of keep is still queued. Waiting
  // until nothing is left to put makes sure that such a put would show in the revisions.
  ASSERT_TRUE(settled("a"));
  const auto after = revisions(cluster_, "VS_a");
  EXPECT_EQ(after.at("keep"), before.at("keep")) << "an unchanged key was put again\n" << a.log();
  EXPECT_NE(after.at("change"), before.at("change"));
}

// First ends a watch by closing its pipe, then stops the host and reads what it left behind. The
// presence record is in the bucket, so it can be shown without a running vard.
TEST_F(FleetVard, AWatchInAPipeEndsAndTheStatusOfAStoppedHostShowsItsPresence) {
  FleetHost a("a");
  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a"))) << a.log();
  ASSERT_EQ(a.local({"create", "speed", "--init", "7"}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"speed", "7"}});

  // head leaves after one line: the watch ends on the closed pipe.
  const RunResult piped =
      FleetHost::shell("\"$VARCTL\" --nats " + cluster_.urls() + " --host a watch | head -1",
                       scratch_.path().string(), std::chrono::seconds(30));
  // The shell reports the status of head, the last command of the pipe. It also waits for the
  // watch, so one that ignored the closed pipe would run into the 30 second limit.
  EXPECT_EQ(piped.status, 0) << "the watch did not end: " << piped.err;
  EXPECT_NE(piped.out.find("speed = 7"), std::string::npos) << piped.out;

  ASSERT_EQ(a.stop(), 0) << a.log();
  // No vard answers: exit 3, with the last presence record the bucket holds.
  const RunResult text = remote("a", {"-t", "2", "status"});
  // The exit status and the output are separate promises: the call fails with 3 and prints the
  // record all the same. The -t option keeps the wait for an answer short.
  EXPECT_EQ(text.status, 3) << text.err;
  EXPECT_NE(text.out.find("presence: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\"offline\""), std::string::npos) << text.out;
  const RunResult as_json = remote("a", {"-t", "2", "status", "--json"});
  EXPECT_EQ(as_json.status, 3) << as_json.err;
  const json record = json::parse(as_json.out, nullptr, false);
  // Checked before the lookups below, so that output which is not JSON is shown in the message.
  ASSERT_TRUE(record.is_object()) << as_json.out;
  EXPECT_EQ(record["presence"]["state"], "offline") << as_json.out;
  EXPECT_EQ(record["presence"]["host"], "a") << as_json.out;
}

// Repeats create, set and rename with keys on the RPC endpoint. Each side gets its own secret and
// the other's public key: vard reads server.key and clients, varctl reads client.key and
// server.pub.
TEST_F(FleetVard, UnderCurveTheBridgeFollowsEveryWriteAsWithout) {
  char server_public[VARC_KEY_SIZE], server_secret[VARC_KEY_SIZE];
  char client_public[VARC_KEY_SIZE], client_secret[VARC_KEY_SIZE];
  ASSERT_EQ(varc_curve_keypair(server_public, server_secret), VAR_OK);
  ASSERT_EQ(varc_curve_keypair(client_public, client_secret), VAR_OK);
  FleetHost a("a");
  const std::string secret = a.dir() + "/server.key";
  varstore::testing::write_file(secret, std::string(server_secret) + "\n");
  // Secret keys are readable by their owner alone; the public ones keep the default mode.
  chmod(secret.c_str(), 0600);
  varstore::testing::write_file(a.dir() + "/clients", std::string(client_public) + "\n");
  varstore::testing::write_file(a.dir() + "/server.pub", std::string(server_public) + "\n");
  varstore::testing::write_file(a.dir() + "/client.key", std::string(client_secret) + "\n");
  chmod((a.dir() + "/client.key").c_str(), 0600);
  // Must come before start(), whose readiness check is itself a varctl call: without the keys it
  // would get no answer and start() would give up after a minute.
  a.set_local_flags(
      {"--server-key-file", a.dir() + "/server.pub", "--client-key-file", a.dir() + "/client.key"});
  ASSERT_TRUE(a.start(bridge_flags(
      cluster_, "a", {"--curve-secret", secret, "--curve-clients", a.dir() + "/clients"})))
      << a.log();
  ASSERT_EQ(a.local({"create", "speed", "--init", "1"}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"speed", "1"}});
  // No wait between the sets, so the bucket may skip values on the way. What counts is that it
  // ends at 4.
  for (const char *value : {"2", "3", "4"}) ASSERT_EQ(a.local({"set", "speed", value}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"speed", "4"}});
  const RunResult id = a.local({"id", "speed"});
  ASSERT_EQ(id.status, 0) << id.err;
  // The id is printed with a line end, which would otherwise become part of the argument.
  ASSERT_EQ(a.local({"update", trimmed(id.out), "-n", "rate"}).status, 0) << a.log();
  expect_bucket(cluster_, "VS_a", {{"rate", "4"}});  // a rename: the old key goes
  EXPECT_EQ(a.stop(), 0) << a.log();
}

TEST_F(FleetVard, AKilledHostComesBackWithWhatItsFileHolds) {
  // Without the journal, what a host changed since its last save is gone
  // after a crash: its bucket must follow the file, not keep those values.
  const auto flags = bridge_flags(cluster_, "a", {"--journal", "off"});
  // Three runs on one file. The first leaves saved = 1 in it, the second moves store and bucket on
  // to 2 and adds a variable, and the third starts from the file after a kill and has to take both
  // back out of the bucket.
  FleetHost a("a");
  ASSERT_TRUE(a.start(flags)) << a.log();
  ASSERT_EQ(a.local({"create", "saved", "--init", "1", "--persist"}).status, 0);
  // The orderly stop is what puts saved = 1 into the file, since the journal is off and start()
  // passes --autosave 0.
  ASSERT_EQ(a.stop(), 0);
  ASSERT_TRUE(a.start(flags)) << a.log();
  ASSERT_EQ(a.local({"set", "saved", "2"}).status, 0);
  ASSERT_EQ(a.local({"create", "unsaved", "--init", "3"}).status, 0);
  // The kill has to wait for this. If the bucket never held the newer values, the last check could
  // pass without the bridge having corrected anything.
  expect_bucket(cluster_, "VS_a", {{"saved", "2"}, {"unsaved", "3"}});
  a.kill();  // before any save: the file still holds saved = 1 alone

  ASSERT_TRUE(a.start(flags)) << a.log();
  expect_bucket(cluster_, "VS_a", {{"saved", "1"}});
}

TEST_F(FleetVard, StartsWhileNoServerAnswersAndBridgesOnceTheyDo) {
  // SetUp has already seen the cluster ready, so this is a real outage: every server is dead
  // before vard makes its first attempt. The count matches the default of ClusterOptions.
  for (int i = 0; i < 3; ++i) cluster_.kill(i);
  FleetHost a("a");
  // start() asks for an answer on the local endpoint alone, so it succeeds without NATS. The
  // variable is then created with nowhere to publish it.
  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a"))) << a.log();
  ASSERT_EQ(a.local({"create", "early", "--init", "4"}).status, 0);
  for (int i = 0; i < 3; ++i) cluster_.start(i);
  // The restarted servers must first form their cluster again; waiting here keeps that time out of
  // the bucket's 30 seconds.
  ASSERT_TRUE(cluster_.wait_ready());
  expect_bucket(cluster_, "VS_a", {{"early", "4"}});
  EXPECT_EQ(a.stop(), 0) << a.log();
}

// The server a user tries first: one nats-server, outside any cluster.
class FleetSingleServer : public ::testing::Test {
 protected:
  // A static function, because the cluster is built from it as a member, before SetUp runs.
  static ClusterOptions single() {
    ClusterOptions o;
    o.servers = 1;
    return o;
  }
  void SetUp() override { ASSERT_TRUE(cluster_.wait_ready()); }
  NatsCluster cluster_{single()};
};

// No replica count is passed, so the number in the log is vard's own choice for a server without a
// cluster.
TEST_F(FleetSingleServer, TheBucketGetsOneReplicaAndTheLogSaysSo) {
  FleetHost a("a");
  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a"))) << a.log();
  ASSERT_EQ(a.local({"create", "speed", "--init", "3"}).status, 0);
  expect_bucket(cluster_, "VS_a", {{"speed", "3"}});
  EXPECT_NE(a.log().find("made bucket VS_a with 1 replica (a single server"), std::string::npos)
      << a.log();
  EXPECT_EQ(a.stop(), 0) << a.log();
}

// Three replicas cannot be placed on one server, so the bucket is never made. The test waits for
// the advice to appear, then times the stop, and reads the log after the exit so that it is
// complete.
TEST_F(FleetSingleServer, ABucketTheServerRefusesIsSaidOnceWithTheCureAndAStopIsPrompt) {
  FleetHost a("a");
  ASSERT_TRUE(a.start(bridge_flags(cluster_, "a", {"--nats-replicas", "3"}))) << a.log();
  ASSERT_TRUE(wait_until([&] { return a.log().find("--nats-replicas 1") != std::string::npos; }))
      << a.log();
  // No bucket bound: nothing to publish, so nothing to wait for.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.stop(), 0) << a.log();
  // FleetHost::stop would wait up to a minute, so its status alone would not reveal a slow stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << a.log();
  const std::string log = a.log();
  const auto first = log.find("cannot make bucket");
  // Searching from one past the first match finds a second message, if there is one.
  EXPECT_EQ(log.find("cannot make bucket", first + 1), std::string::npos) << log;
  // The search begins at the end of the first message's line: the server's reason may stand in
  // that line, but not be repeated on a later one.
  EXPECT_EQ(log.find("not supported in non-clustered mode", log.find('\n', first)),
            std::string::npos)
      << log;
}

// Users with the permissions of docs/fleet.md: hosts write their own bucket
// and answer their own procedures, operators call any host, readers only
// get and watch.
std::string host_permissions(const std::string &h) {
  // JetStream keeps a bucket in a stream named with KV_ in front: for host a the bucket is VS_a,
  // the stream KV_VS_a and the values lie under $KV.VS_a. API subjects name the stream, value
  // subjects the bucket.
  const std::string s = "KV_VS_" + h;
  // The inbox subscription brings the replies to the host's own requests. allow_responses lets it
  // answer callers, whose reply subjects are not in the publish list.
  return "{ publish: { allow: [\"$KV.VS_" + h + ".>\", \"$JS.API.INFO\", \"$JS.API.STREAM.INFO." +
         s + "\", \"$JS.API.STREAM.CREATE." + s + "\", \"$JS.API.CONSUMER.CREATE." + s +
         "\", \"$JS.API.CONSUMER.CREATE." + s + ".>\", \"$JS.API.CONSUMER.DELETE." + s +
         ".>\", \"$JS.API.DIRECT.GET." + s + ".>\", \"$JS.API.STREAM.MSG.GET." + s +
         "\", \"$JS.FC." + s + ".>\"] }, subscribe: { allow: [\"_INBOX.>\", \"vs." + h +
         ".rpc.*\"] }, allow_responses: true }";
}

// Even reading needs publish rights, since JetStream requests are messages and a watch creates a
// consumer. There is no $KV subject and no procedure here; the operator gets the procedures added.
constexpr const char *kReaderPublish =
    "\"$JS.API.INFO\", \"$JS.API.STREAM.NAMES\", \"$JS.API.STREAM.INFO.*\", "
    "\"$JS.API.CONSUMER.CREATE.*\", "
    "\"$JS.API.CONSUMER.CREATE.*.>\", \"$JS.API.CONSUMER.DELETE.*.>\", "
    "\"$JS.API.DIRECT.GET.*.>\", \"$JS.API.STREAM.MSG.GET.*\", \"$JS.FC.>\"";

// One cluster with five users. It is held by pointer because the admin's password file must exist
// before the first connection, and that file is written in SetUp.
class FleetPermissions : public ::testing::Test {
 protected:
  // The text holds one users list, with the two hosts' permissions built from the same pattern.
  // Being static it cannot reach the temporary folder, so SetUp fills in the password file.
  static ClusterOptions options() {
    ClusterOptions o;
    o.extra_config =
        std::string("authorization {\n  users = [\n") +
        "    { user: admin, password: adminpw }\n"
        "    { user: host_a, password: apw, permissions: " +
        host_permissions("a") + " }\n" +
        "    { user: host_b, password: bpw, permissions: " + host_permissions("b") + " }\n" +
        "    { user: operator, password: opw, permissions: { publish: { allow: [" + kReaderPublish +
        ", \"vs.*.rpc.*\"] }, subscribe: { allow: [\"_INBOX.>\"] } } }\n" +
        "    { user: reader, password: rpw, permissions: { publish: { allow: [" + kReaderPublish +
        "] }, subscribe: { allow: [\"_INBOX.>\"] } } }\n  ]\n}\n";
    o.admin.user = "admin";
    o.admin.password_file = "";
    return o;
  }
  void SetUp() override {
    // These pairs repeat the users and passwords of options(); a change in one place has to be
    // made in the other, or the login fails.
    for (const auto &[user, password] :
         std::vector<std::pair<std::string, std::string>>{{"admin", "adminpw"},
                                                          {"host_a", "apw"},
                                                          {"host_b", "bpw"},
                                                          {"operator", "opw"},
                                                          {"reader", "rpw"}}) {
      const std::string file = dir_.file(user + ".pw");
      varstore::testing::write_file(file, password + "\n");
      chmod(file.c_str(), 0600);
    }
    ClusterOptions o = options();
    o.admin.password_file = dir_.file("admin.pw");
    cluster_ = std::make_unique<NatsCluster>(o);
    ASSERT_TRUE(cluster_->wait_ready());
    natsConnection *nc = cluster_->connect();
    ASSERT_NE(nc, nullptr);
    // The admin makes both buckets in advance. Host b never runs in this fixture's test, yet its
    // bucket has to exist, so that a put by host_a meets a permission and not a missing stream.
    ASSERT_TRUE(make_bucket(nc, "VS_a", 3));
    ASSERT_TRUE(make_bucket(nc, "VS_b", 3));
    natsConnection_Destroy(nc);
  }
  std::vector<std::string> auth(const std::string &user) const {
    // The same flags work for vard's bridge and for varctl, so the tests pass them to both.
    return {"--nats-user", user, "--nats-password-file", dir_.file(user + ".pw")};
  }
  // A connection as `user`.
  natsConnection *connect_as(const std::string &user) const {
    // Built from scratch and not from the admin options, so nothing of the admin's login carries
    // over. The caller destroys the connection.
    varstore::fleet::ConnectOptions c;
    c.servers = varstore::fleet::split_servers(cluster_->urls());
    c.user = user;
    c.password_file = dir_.file(user + ".pw");
    std::string error;
    return varstore::fleet::connect_nats(c, nullptr, &error);
  }
  test_support::TempDir dir_{"fleet-perm"};
  std::unique_ptr<NatsCluster> cluster_;
};

// Tries the users one after another on the single value speed: host_a stores 5, the reader fails
// to make it 7, the operator makes it 8. After each attempt the value is read on the host itself,
// not from the bucket.
TEST_F(FleetPermissions, AHostWritesOnlyItsOwnBucketAndReadersCannotSet) {
  FleetHost a("a");
  std::vector<std::string> flags = bridge_flags(*cluster_, "a", auth("host_a"));
  ASSERT_TRUE(a.start(flags)) << a.log();
  ASSERT_EQ(a.local({"create", "speed", "--init", "5"}).status, 0);
  expect_bucket(*cluster_, "VS_a", {{"speed", "5"}});

  // host_a's credentials put into host b's bucket: refused, nothing stored.
  natsConnection *as_a = connect_as("host_a");
  ASSERT_NE(as_a, nullptr);
  jsCtx *js = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  // In milliseconds. The server drops a publish it does not permit and sends no acknowledgement,
  // so the call ends by running out of time; this keeps that short.
  jo.Wait = 2000;
  ASSERT_EQ(natsConnection_JetStream(&js, as_a, &jo), NATS_OK);
  jsPubAck *ack = nullptr;
  EXPECT_NE(js_Publish(&ack, js, "$KV.VS_b.speed", "666", 3, nullptr, nullptr), NATS_OK);
  // Freed only if one came, so that a failed expectation above does not leak it.
  if (ack != nullptr) jsPubAck_Destroy(ack);
  // Nor may it answer host b's procedures.
  natsSubscription *sub = nullptr;
  natsConnection_SubscribeSync(&sub, as_a, "vs.b.rpc.*");
  natsConnection_FlushTimeout(as_a, 2000);
  natsConnection *admin = cluster_->connect();
  EXPECT_EQ(natsConnection_Request(nullptr, admin, "vs.b.rpc.get_var", "{}", 2, 1000) == NATS_OK,
            false);
  // The subscription and the context belong to the connection and go before it.
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(as_a);
  EXPECT_TRUE(bucket_values(admin, "VS_b").empty());
  natsConnection_Destroy(admin);

  auto remote = [&](const std::string &user, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"--nats", cluster_->urls(), "--host", "a"};
    // The login goes before the command, as in FleetVard::remote; the host is fixed to a.
    for (const auto &x : auth(user)) argv.push_back(x);
    argv.insert(argv.end(), args.begin(), args.end());
    return FleetHost::varctl(argv, dir_.path().string());
  };
  // Readers get and watch, but their set goes nowhere.
  RunResult got = remote("reader", {"get", "speed"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(trimmed(got.out), "5");
  RunResult watched = remote("reader", {"watch", "speed", "--count", "1", "--timeout", "30"});
  EXPECT_EQ(watched.status, 0) << watched.err;
  // A reader may not publish to the procedures, so no answer can come and -t bounds the wait. The
  // check below asks for failure without naming a status.
  RunResult refused = remote("reader", {"-t", "2", "set", "speed", "7"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(trimmed(a.local({"get", "speed"}).out), "5");
  // Operators call any host.
  RunResult set = remote("operator", {"set", "speed", "8"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(trimmed(a.local({"get", "speed"}).out), "8");
}

// A test CA, a server certificate for 127.0.0.1 and a client certificate,
// made with the openssl command.
class FleetTls : public ::testing::Test {
 protected:
  void openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // run_program gets a full path, so the first argument is replaced by it.
    argv[0] = "/usr/bin/openssl";
    const RunResult r = varstore::testing::run_program(argv, {}, dir_.path().string());
    // Ends this helper alone; the step that called it goes on.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Makes a key and a signing request, then has the CA sign it with one extension. The CA files
  // must exist by then. The keys are left without a passphrase, because the server, vard and
  // varctl read them unattended.
  void make_certificate(const std::string &name, const std::string &extension) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + name});
    varstore::testing::write_file(file(name + ".ext"), extension + "\n");
    openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file("ca.pem"), "-CAkey",
             file("ca.key"), "-CAcreateserial", "-out", file(name + ".pem"), "-days", "2",
             "-extfile", file(name + ".ext")});
  }
  void SetUp() override {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
             "/CN=fleet test CA"});
    // Clients reach the servers by IP address, and a certificate is checked against the address
    // used, so it has to be listed as an IP and not as a name.
    make_certificate("server", "subjectAltName=IP:127.0.0.1");
    make_certificate("client", "extendedKeyUsage=clientAuth");
    ClusterOptions o;
    o.scheme = "tls";
    // With verify on, the server asks clients for a certificate signed by this CA, so both sides
    // prove themselves. The block is at top level and covers client connections; the routes
    // between servers stay as they are.
    o.extra_config = "tls {\n  cert_file: \"" + file("server.pem") + "\"\n  key_file: \"" +
                     file("server.key") + "\"\n  ca_file: \"" + file("ca.pem") +
                     "\"\n  verify: true\n}\n";
    o.admin.ca_file = file("ca.pem");
    o.admin.cert_file = file("client.pem");
    o.admin.key_file = file("client.key");
    // Built last: the servers read the certificate files when they start, and wait_ready already
    // connects over TLS as the admin.
    cluster_ = std::make_unique<NatsCluster>(o);
    ASSERT_TRUE(cluster_->wait_ready());
  }
  std::string file(const std::string &name) const { return dir_.file(name); }
  std::vector<std::string> tls_flags() const {
    // The CA lets the client check the server; the certificate and key let the server check the
    // client.
    return {"--nats-ca",        file("ca.pem"), "--nats-cert",
            file("client.pem"), "--nats-key",   file("client.key")};
  }
  test_support::TempDir dir_{"fleet-tls"};
  std::unique_ptr<NatsCluster> cluster_;
};

TEST_F(FleetTls, AHostBridgesOverTlsAndAClientWithoutTheCaIsRefused) {
  FleetHost a("a");
  ASSERT_TRUE(a.start(bridge_flags(*cluster_, "a", tls_flags()))) << a.log();
  ASSERT_EQ(a.local({"create", "temp", "--init", "warm"}).status, 0);
  expect_bucket(*cluster_, "VS_a", {{"temp", "warm"}});

  std::vector<std::string> argv = {"--nats", cluster_->urls(), "--host", "a"};
  // Copied before any TLS flag is added, so the two calls differ in those flags and the time
  // limit, and the second fails for want of them.
  std::vector<std::string> with_tls = argv;
  for (const auto &f : tls_flags()) with_tls.push_back(f);
  with_tls.insert(with_tls.end(), {"get", "temp"});
  RunResult got = FleetHost::varctl(with_tls, dir_.path().string());
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(trimmed(got.out), "warm");
  argv.insert(argv.end(), {"-t", "2", "get", "temp"});
  // A refused handshake gives the same status as a host that does not answer. The get with the
  // flags has just worked, so the host and its value are there.
  EXPECT_EQ(FleetHost::varctl(argv, dir_.path().string()).status, 3);
}

}  // namespace
}  // namespace fleet_test
