// The bridge inside a host process (the library in this test program)
// against a real three-server JetStream cluster with a three-replica bucket.
#include "bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fleet/names.h"
#include "fleet_helpers.h"
#include "nats_cluster.h"
#include "procedure_call.h"
#include "temp_dir.h"
#include "varstore/varstore.h"

namespace fleet_test {
namespace {

using nlohmann::json;
using varstore::vard::nats::Bridge;
using varstore::vard::nats::BridgeOptions;

// The store, the bridge and the test share this process. Tests write through the library's own
// calls and read the result back through nc_, a connection separate from the bridge's, so what
// they see has passed through the cluster.
class FleetBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment has to be complete before var_init, so that the store opens in this test's
    // folder and not in that of an earlier test in the same process.
    setenv("VARSTORE_RPC_ENDPOINT", ("ipc://" + dir_.file("rpc")).c_str(), 1);
    varstore::testing::write_file(dir_.file("settings.ini"),
                                  "[var]\npath = " + dir_.file("var.dat") + "\n");
    setenv("VARSTORE_SETTINGS", dir_.file("settings.ini").c_str(), 1);
    setenv("VARSTORE_TRACE_FILE", dir_.file("trace.log").c_str(), 1);
    setenv("VARSTORE_TRACE_LEVEL", "1", 1);
    ASSERT_EQ(var_init(), VAR_OK);
    ASSERT_TRUE(varstore::vard::bind_procedures());  // the subjects write through rpc_call
    ASSERT_TRUE(cluster_.wait_ready()) << "the cluster did not elect a JetStream leader";
    nc_ = cluster_.connect();
    ASSERT_NE(nc_, nullptr);
  }
  void TearDown() override {
    // The reverse of the start: the bridge stops while the procedures and the store it calls still
    // exist. The pointer is null when a test has already stopped the bridge or SetUp failed before
    // one was made.
    if (bridge_) bridge_->stop();
    bridge_.reset();
    varstore::vard::unbind_procedures();
    var_deinit();
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }

  // prefix followed by n, as a variable's name.
  static std::string numbered(const char *prefix, int n) {
    char name[VAR_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s%d", prefix, n);
    return name;
  }
  // Returns the new variable's id, or 0 when the create failed; snprintf cuts text that is too
  // long and still terminates it.
  static int make_var(const std::string &name, const std::string &init) {
    var_info info{};
    std::snprintf(info.name, sizeof info.name, "%s", name.c_str());
    std::snprintf(info.initval, sizeof info.initval, "%s", init.c_str());
    return create_var(&info) == VAR_OK ? info.id : 0;
  }

  // The host name fixes the names used throughout: h1 gives the bucket VS_h1, its stream KV_VS_h1
  // and the subjects vs.h1.rpc.*. Three replicas put a copy on each of the three servers, so the
  // bucket keeps a majority when one is killed.
  BridgeOptions options() const {
    BridgeOptions o;
    o.connect.servers = varstore::fleet::split_servers(cluster_.urls());
    o.connect.retry_forever = true;
    o.host = "h1";
    o.replicas = 3;
    o.rate = 200000;
    o.ack_timeout_ms = 2000;
    return o;
  }

  // Returns once the bridge has compared its bucket with the store at least once. Variables made
  // before this call are thus part of that comparison, and later writes meet a running bridge.
  void start_bridge(const BridgeOptions &o) {
    bridge_ = std::make_unique<Bridge>(o, [this](bool, const std::string &line) {
      // The bridge may log from threads of its own while a failing test reads the log, so both
      // sides take the lock.
      std::lock_guard<std::mutex> guard(log_lock_);
      log_ += line + "\n";
    });
    std::string error;
    ASSERT_TRUE(bridge_->start(&error)) << error;
    ASSERT_TRUE(wait_until([&] { return bridge_->status().syncs > 0; }, std::chrono::seconds(60)))
        << "the bridge never compared its bucket";
  }

  // Waits until the bucket holds exactly the store's values.
  void expect_bucket_equals_store(std::chrono::seconds limit) {
    // The store is read once, before the wait. Writers must have finished by now, or the bucket
    // would be compared with values that are already out of date.
    const Values want = store_values();
    Values got;
    const bool same = wait_until(
        [&] {
          // Kept outside the lambda so that the failure message can show the last contents seen.
          got = bucket_values(nc_, "VS_h1");
          return got == want;
        },
        limit);
    EXPECT_TRUE(same) << differences(want, got) << "\nthe bridge said:\n" << bridge_log();
  }

  test_support::TempDir dir_{"fleet-bridge"};
  NatsCluster cluster_;
  natsConnection *nc_ = nullptr;
  // What the bridge logged, for the message of a failure (made before the
  // bridge, gone after it).
  std::string bridge_log() {
    std::lock_guard<std::mutex> guard(log_lock_);
    return log_;
  }
  std::mutex log_lock_;
  std::string log_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(FleetBridge, ValuesReachTheBucketWithHeadersAndAWatchSeesThem) {
  make_var("speed", "0");
  make_var("ratio", "0.5");
  make_var("label", "idle");
  start_bridge(options());

  jsCtx *js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc_, nullptr), NATS_OK);
  kvStore *kv = nullptr;
  ASSERT_EQ(js_KeyValue(&kv, js, "VS_h1"), NATS_OK);
  kvWatcher *watcher = nullptr;
  // Opened before the write, so the change to 1500 can't slip past it.
  ASSERT_EQ(kvStore_Watch(&watcher, kv, "speed", nullptr), NATS_OK);

  ASSERT_EQ(set_int_var("speed", 1500), VAR_OK);
  ASSERT_EQ(set_var("label", "running"), VAR_OK);
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    kvEntry *e = nullptr;
    // A watch first delivers the current value and then a null entry that marks the end of the
    // initial state. The loop passes over both, and each call waits at most 500 ms so that the
    // deadline is checked often.
    if (kvWatcher_Next(&e, watcher, 500) == NATS_OK && e != nullptr) {
      seen = kvEntry_ValueString(e) == std::string("1500");
      kvEntry_Destroy(e);
    }
  }
  EXPECT_TRUE(seen) << "the watch never saw speed = 1500";
  // This also makes sure that the last message of each key holds its final value before the
  // headers are read.
  expect_bucket_equals_store(std::chrono::seconds(30));

  // Each put carries the variable's type, change time and sequence.
  struct Case {
    const char *key, *type;
  } cases[] = {{"speed", "int"}, {"ratio", "real"}, {"label", "text"}};
  for (const auto &c : cases) {
    natsMsg *msg = nullptr;
    // A key-value bucket is a stream named KV_ and the bucket, with one subject for each key. The
    // message is read from the stream because a kvEntry doesn't expose the headers.
    ASSERT_EQ(js_GetLastMsg(&msg, js, "KV_VS_h1", (std::string("$KV.VS_h1.") + c.key).c_str(),
                            nullptr, nullptr),
              NATS_OK)
        << c.key;
    const char *type = nullptr, *time = nullptr, *seq = nullptr;
    EXPECT_EQ(natsMsgHeader_Get(msg, "Vs-Type", &type), NATS_OK);
    EXPECT_STREQ(type, c.type) << c.key;
    ASSERT_EQ(natsMsgHeader_Get(msg, "Vs-Time", &time), NATS_OK);
    // The bound is 1.6e18, which pins the unit to nanoseconds: a present-day time in milliseconds
    // is about 1.7e12 and would fail.
    EXPECT_GT(std::stoll(time), 1600000000LL * 1000000000LL) << c.key;
    ASSERT_EQ(natsMsgHeader_Get(msg, "Vs-Seq", &seq), NATS_OK);
    EXPECT_GT(std::stoull(seq), 0u) << c.key;
    natsMsg_Destroy(msg);
  }
  // The presence key says the host is online.
  kvEntry *presence = nullptr;
  ASSERT_EQ(kvStore_Get(&presence, kv, "vs.presence"), NATS_OK);
  EXPECT_EQ(json::parse(kvEntry_ValueString(presence))["state"], "online");
  kvEntry_Destroy(presence);

  kvWatcher_Destroy(watcher);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);

  // A clean stop leaves "offline".
  bridge_->stop();
  // Clears the pointer so that TearDown doesn't stop the bridge a second time. nc_ is still open,
  // and the presence key is read through new handles on it.
  bridge_.reset();
  ASSERT_EQ(natsConnection_JetStream(&js, nc_, nullptr), NATS_OK);
  ASSERT_EQ(js_KeyValue(&kv, js, "VS_h1"), NATS_OK);
  ASSERT_EQ(kvStore_Get(&presence, kv, "vs.presence"), NATS_OK);
  EXPECT_EQ(json::parse(kvEntry_ValueString(presence))["state"], "offline");
  kvEntry_Destroy(presence);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);
}

TEST_F(FleetBridge, RemoteProceduresReachTheStoreAndASetRepliesWithItsRevision) {
  const int id = make_var("setpoint", "0");
  start_bridge(options());

  const json set =
      json::parse(request(nc_, "vs.h1.rpc.set_var", R"({"name":"setpoint","value":"42"})"));
  ASSERT_EQ(set["result"], VAR_OK) << set.dump();
  // Checked without a wait: the reply must come only after the store holds the value.
  EXPECT_EQ(get_int_var("setpoint"), 42);
  ASSERT_TRUE(set["revision"].is_number_unsigned()) << set.dump();
  jsCtx *js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc_, nullptr), NATS_OK);
  kvStore *kv = nullptr;
  ASSERT_EQ(js_KeyValue(&kv, js, "VS_h1"), NATS_OK);
  kvEntry *e = nullptr;
  ASSERT_EQ(kvStore_Get(&e, kv, "setpoint"), NATS_OK);
  EXPECT_STREQ(kvEntry_ValueString(e), "42");
  // Not an equality: another put of the key after the reply would have a higher revision, but the
  // entry can't be older than the one the reply names.
  EXPECT_GE(kvEntry_Revision(e), set["revision"].get<uint64_t>());
  kvEntry_Destroy(e);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);

  // The rows run in order and build on each other: create_var makes "made" with 1, which
  // wait_int_var then expects. A null body is one that needs the variable's id or a long value and
  // is built in the loop, whereas "" is sent as an empty body.
  struct Case {
    const char *procedure, *body;
    int result;
    const char *field;  // a reply field that must be there
  } cases[] = {
      {"setd_var", nullptr, VAR_OK, "revision"},
      {"get_var", R"({"name":"setpoint"})", VAR_OK, "value"},
      {"getd_var", nullptr, VAR_OK, "value"},
      {"get_var_id", R"({"name":"setpoint"})", VAR_OK, "id"},
      {"get_var_info", nullptr, VAR_OK, "initval"},
      {"get_var_list", "{}", VAR_OK, "variables"},
      {"create_var", R"({"name":"made","initval":"1","desc":"by nats"})", VAR_OK, "id"},
      {"wait_int_var", R"({"name":"made","expected":1})", VAR_OK, nullptr},
      {"waitd_int_var", nullptr, VAR_ERR_WAIT, nullptr},
      {"update_var", nullptr, VAR_OK, nullptr},
      {"bridge_status", "", VAR_OK, "status"},
      {"get_status", "", VAR_OK, "figures"},
      {"get_var", R"({"name":"nothing"})", VAR_ERR_NOT_FOUND, nullptr},
      {"set_var", "not json", VAR_ERR_PARAM, "error"},
      {"set_var", "[1,2]", VAR_ERR_PARAM, "error"},
      {"set_var", R"({"name":"setpoint"})", VAR_ERR_PARAM, "error"},
      {"set_var", R"({"name":5,"value":"1"})", VAR_ERR_PARAM, "error"},
      {"get_var", R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", VAR_ERR_NOT_FOUND,
       nullptr},
      {"set_var", nullptr, VAR_ERR_PARAM, "error"},  // a value of 300 bytes
      {"getd_var", R"({"id":99999999999})", VAR_ERR_PARAM, "error"},
      {"no_such", "{}", VAR_ERR_NOT_FOUND, "error"},
  };
  // An unfinished object, which each body below closes: an id of 12 gives {"id":12 and then either
  // a brace or more fields.
  const std::string by_id = R"({"id":)" + std::to_string(id);
  for (const auto &c : cases) {
    std::string body = c.body != nullptr ? c.body : "";
    if (c.body == nullptr) {
      const std::string p = c.procedure;
      // setpoint holds 7 after the setd_var row, so waitd_int_var, which expects 1 here, has to
      // end in VAR_ERR_WAIT.
      body = p == "set_var"    ? R"({"name":"setpoint","value":")" + std::string(300, '7') + "\"}"
             : p == "setd_var" ? by_id + R"(,"value":"7"})"
             : p == "waitd_int_var" ? by_id + R"(,"expected":1})"
             : p == "update_var" ? by_id + R"(,"name":"setpoint","desc":"changed","initval":"0"})"
                                 : by_id + "}";
    }
    const std::string reply = request(nc_, std::string("vs.h1.rpc.") + c.procedure, body);
    // Refused calls must be answered too; silence would leave a client waiting for its timeout.
    ASSERT_FALSE(reply.empty()) << c.procedure << " " << body;
    const json j = json::parse(reply);
    EXPECT_EQ(j["result"], c.result) << c.procedure << " " << body << " -> " << reply;
    if (c.field != nullptr) {
      EXPECT_TRUE(j.contains(c.field)) << c.procedure << " -> " << reply;
    }
  }
  // The 7 comes from setd_var. It shows that the refused set_var rows changed nothing and that
  // update_var's initval of "0" did not reset the current value.
  EXPECT_EQ(get_int_var("setpoint"), 7);
  EXPECT_EQ(get_int_var("made"), 0);  // flipped by wait_int_var

  // A body nested as deep as a message allows is refused, not a crash.
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  // A parser that recursed for each bracket would go 400,000 levels deep. The bridge runs in this
  // process, so a stack overflow would end the whole test program.
  const std::string reply = request(nc_, "vs.h1.rpc.get_var", deep);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(json::parse(reply)["result"], VAR_ERR_PARAM);
}

// A burst far faster than the cluster takes puts: what waits in the bridge
// stays within its window of the stream (the stream conflates the rest),
// and the bucket ends with the store's final values.
TEST_F(FleetBridge, MillionWritesEndWithTheStoresFinalValues) {
  constexpr int kVars = 1000;
  std::vector<ipvar *> handles;
  for (int i = 0; i < kVars; ++i) {
    const int id = make_var(numbered("v", i), "0");
    ASSERT_NE(id, 0);
    handles.push_back(get_ipvar(id));
  }
  BridgeOptions o = options();
  // A small window, so that a backlog growing with the write rate would soon break the bound
  // checked at the end.
  o.window_bytes = 16 * 1024;
  start_bridge(o);
  // A loaded machine may make the bucket's first binding time out, which
  // the bridge counts and retries: the burst itself must add no error.
  const uint64_t errors_before = bridge_->status().errors;
  // The largest backlog in 100 samples, taken at n = 0, 10,000 and so on. The limit it's held to
  // is 32,768 / 32 + 1,000 = 2,024 entries, far below the million writes.
  uint64_t most_waiting = 0;
  for (int n = 0; n < 1000000; ++n) {
    // The writes go round the variables, 1,000 to each. The last round sets v0 to 999,000 and v999
    // to 999,999, and these are the values the bucket has to end with.
    ipvar_seti(handles[static_cast<size_t>(n % kVars)], n);
    if (n % 10000 == 0) most_waiting = std::max(most_waiting, bridge_->status().waiting);
  }
  expect_bucket_equals_store(std::chrono::seconds(40));
  // Whatever the write rate: at most a window and a message of the stream's
  // records (32 bytes each at least), and what the start-up comparison
  // found (one per variable).
  EXPECT_LE(most_waiting, static_cast<uint64_t>((16 * 1024 + 16 * 1024) / 32 + kVars));
  EXPECT_EQ(bridge_->status().errors, errors_before) << bridge_log();
}

TEST_F(FleetBridge, KillingTheBucketsLeaderDuringABurstLosesNoFinalValue) {
  constexpr int kVars = 200;
  std::vector<ipvar *> handles;
  for (int i = 0; i < kVars; ++i) handles.push_back(get_ipvar(make_var(numbered("w", i), "0")));
  start_bridge(options());
  const std::string leader = stream_leader(nc_, "KV_VS_h1");
  // The index of the leading server in the test's cluster; a negative one means the name matched
  // none, and kill() must not get it.
  const int victim = NatsCluster::index_of(leader);
  ASSERT_GE(victim, 0) << "no leader named: '" << leader << "'";

  // Atomic because the writer reads it while this thread clears it.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int n = 0; writing; ++n) {
      ipvar_seti(handles[static_cast<size_t>(n % kVars)], n);
      // A pause of 1 ms in every 1,000 writes keeps the burst going without taking a whole
      // processor from the servers and the bridge.
      if (n % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Lets the burst get under way before the kill; the second sleep keeps writes coming while the
  // remaining two servers choose a new leader.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  cluster_.kill(victim);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  writing = false;
  // The writer must be finished before the comparison below, which reads the store only once.
  writer.join();
  cluster_.start(victim);
  // The test's own connection may have been to the killed server.
  natsConnection_Destroy(nc_);
  // If this fails, nc_ is null and TearDown skips it, so the old connection isn't destroyed twice.
  nc_ = cluster_.connect();
  ASSERT_NE(nc_, nullptr);
  // The longer limit leaves time for the bridge to reconnect and send what it could not put during
  // the change of leader.
  expect_bucket_equals_store(std::chrono::seconds(60));
}

}  // namespace
}  // namespace fleet_test
