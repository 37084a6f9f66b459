// What a call gives when the server is absent, slow, gone or talks nonsense,
// and that the client is sound for the next call afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client_fixture.h"

namespace varstore::testing {
namespace {

using namespace std::chrono_literals;

// Drives the client into refused, timed-out, lost and malformed calls and checks the code that
// each one gives. Most tests then make a further call on the same client, because a failure must
// not spoil what follows. The servers are scripted by handlers that share atomic counters or flags
// with the test. Timeouts are chosen far from the expected event, so that a wrong cause shows up
// as a wrong code.
class ClientFailures : public ClientTest {};

TEST_F(ClientFailures, NoServerIsRefusedWithoutWaitingForTheTimeout) {
  // With a timeout of two minutes, a refusal that waited for it would be
  // reported as a timeout (and the test would crawl).
  varc_client *c = open(120000);
  EXPECT_EQ(varc_set_var(c, "x", "1"), VARC_ERR_REFUSED);
  EXPECT_NE(std::string(varc_last_error(c)).find(endpoint()), std::string::npos);
  // A server that starts later is found by the next call.
  serve_reply({int32_frame(0), int32_frame(0)});
  // The same client is used again, and its success also clears the error text of the refused call.
  EXPECT_EQ(varc_set_var(c, "x", "1"), VAR_OK);
  EXPECT_STREQ(varc_last_error(c), "");
}

// The default folder missing at the start (no server yet) is no error, but a
// folder that someone else makes later, open to others, with a server of
// theirs in it, gets nothing: neither the call nor the subscription that
// reconnects by itself.
TEST_F(ClientFailures, DefaultFolderMadeLaterByAnotherIsNeverConnectedTo) {
  const std::string runtime = dir_.path() + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  unsetenv("VARSTORE_RPC_ENDPOINT");
  unsetenv("VARSTORE_EVENTS_ENDPOINT");
  varc_options options{};
  options.timeout_ms = 10000;
  varc_client *c = nullptr;
  ASSERT_EQ(varc_open(&options, &c), VAR_OK) << varc_open_error();
  clients_.emplace_back(c, &varc_close);
  varc_subscription *sub = nullptr;
  ASSERT_EQ(varc_subscribe(&options, nullptr, &sub), VAR_OK) << varc_open_error();

  const std::string planted = runtime + "/varstore";
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  FakeServer rpc("ipc://" + planted + "/rpc",
                 [](const Frames &) { return std::optional<Frames>({int32_frame(0)}); });
  FakeServer events("ipc://" + planted + "/events",
                    [](const Frames &) { return std::optional<Frames>(); });

  EXPECT_EQ(varc_set_var(c, "x", "1"), VARC_ERR_NOT_PRIVATE);
  EXPECT_NE(std::string(varc_last_error(c))
                .find("folder " + planted + " is open to group or others (owner uid " +
                      std::to_string(geteuid()) + ", mode 0777)"),
            std::string::npos)
      << varc_last_error(c);
  varc_event event{};
  EXPECT_EQ(varc_next_event(sub, &event, 20000), VARC_ERR_NOT_PRIVATE);
  EXPECT_NE(std::string(varc_subscription_error(sub)).find("mode 0777"), std::string::npos);
  EXPECT_EQ(varc_next_event(sub, &event, 0), VARC_ERR_NOT_PRIVATE) << "for good";
  varc_unsubscribe(sub);
  EXPECT_TRUE(rpc.requests().empty());
  EXPECT_TRUE(events.requests().empty());
  EXPECT_STREQ(varc_result_word(VARC_ERR_NOT_PRIVATE), "folder not private");
}

TEST_F(ClientFailures, SilentServerTimesOutAndTheLateReplyIsNeverTaken) {
  // The first request is answered late with a value of its own; the second
  // call must get its own answer, not the late one.
  std::atomic<int> calls{0};
  serve([&](const Frames &) -> std::optional<Frames> {
    if (calls++ == 0) {
      // Sleeps well past the client's timeout of 100 ms, so this reply is sent when nobody waits
      // for it.
      std::this_thread::sleep_for(400ms);
      return Frames{int32_frame(0), int32_frame(0), "late"};
    }
    return Frames{int32_frame(0), int32_frame(0), "fresh"};
  });
  varc_client *c = open(100);
  char buf[VAR_TEXT_SIZE];
  EXPECT_EQ(varc_get_var(c, "x", buf), VARC_ERR_TIMEOUT);
  // The server may still be asleep for some 300 ms when the second call is made, which the old
  // timeout would not outlast.
  ASSERT_EQ(varc_set_timeout(c, 10000), VAR_OK);
  EXPECT_EQ(varc_get_var(c, "x", buf), VAR_OK);
  EXPECT_STREQ(buf, "fresh");
  // A third call shows that no stale reply was merely pushed back by one place.
  EXPECT_EQ(varc_get_var(c, "x", buf), VAR_OK);
  EXPECT_STREQ(buf, "fresh");
}

TEST_F(ClientFailures, ServerThatGoesAwayDuringACallIsReported) {
  // An empty optional means no reply, so the call stays open until the server stops.
  serve([](const Frames &) { return std::optional<Frames>(); });
  varc_client *c = open(60000);
  std::thread stopper([&] {
    while (server_->requests().empty()) std::this_thread::sleep_for(1ms);
    server_->stop();
  });
  EXPECT_EQ(varc_set_var(c, "x", "1"), VARC_ERR_LOST);
  stopper.join();
}

TEST_F(ClientFailures, MalformedRepliesAreProtocolErrors) {
  const std::string ok = int32_frame(0);
  // The length is given so that the NUL and the "b" after it are part of the text.
  const std::string nul_text("a\0b", 3);
  struct Case {
    const char *what;
    Frames reply;
    // The lambdas below bring procedures with different arguments to one signature, so the table
    // can hold them.
    std::function<int(varc_client *)> call;
  };
  char buf[VAR_TEXT_SIZE];
  auto get_var = [&](varc_client *c) { return varc_get_var(c, "x", buf); };
  auto set_var = [](varc_client *c) { return varc_set_var(c, "x", "1"); };
  auto create_var = [](varc_client *c) {
    var_info def = definition("x", "", "", 0);
    int32_t id = 0;
    return varc_create_var(c, &def, &id);
  };
  auto get_var_info = [](varc_client *c) {
    var_info info{};
    return varc_get_var_info(c, 101, &info);
  };
  auto get_var_list = [](varc_client *c) {
    var_info *list = nullptr;
    int32_t count = 0;
    const int rc = varc_get_var_list(c, &list, &count);
    varc_free_list(list);
    return rc;
  };
  auto get_var_id = [](varc_client *c) {
    int32_t id = 0;
    return varc_get_var_id(c, "x", &id);
  };
  // One well-formed list record; the cases below spoil the count or a single item around it.
  const std::string record_a[] = {"a", "", "1", int32_frame(101), int32_frame(0)};
  // Status, result, count and id are four bytes each, and a text must fit its field with a NUL, so
  // 256 bytes are one too many for a value. A count must match the records that follow: 2 needs
  // ten items where only five are sent. The lists and get_var_id have no result item after the
  // status.
  const Case cases[] = {
      {"empty status", {""}, set_var},
      {"short status", {std::string(3, '\0')}, set_var},
      {"no result", {ok}, set_var},
      {"long result", {ok, std::string(5, '\0')}, set_var},
      {"extra item", {ok, ok, "x"}, set_var},
      {"value missing", {ok, ok}, get_var},
      {"value with NUL", {ok, ok, nul_text}, get_var},
      {"value of 256 bytes", {ok, ok, std::string(256, 'v')}, get_var},
      {"id missing", {ok, ok}, create_var},
      {"id of 3 bytes", {ok, ok, std::string(3, '\0')}, create_var},
      {"name of 33 bytes", {ok, ok, std::string(33, 'n'), "", "", ok}, get_var_info},
      {"persist missing", {ok, ok, "a", "", ""}, get_var_info},
      {"count above records",
       {ok, int32_frame(2), record_a[0], record_a[1], record_a[2], record_a[3], record_a[4]},
       get_var_list},
      {"count below records",
       {ok, int32_frame(0), record_a[0], record_a[1], record_a[2], record_a[3], record_a[4]},
       get_var_list},
      {"negative count", {ok, int32_frame(-1)}, get_var_list},
      {"huge count", {ok, int32_frame(0x7fffffff)}, get_var_list},
      {"record with short id",
       {ok, int32_frame(1), record_a[0], record_a[1], record_a[2], "id", record_a[4]},
       get_var_list},
      {"id of 8 bytes", {ok, std::string(8, '\0')}, get_var_id},
  };
  for (const Case &k : cases) {
    // Each case has its own directory, server and client, so nothing is carried over from the case
    // before.
    TempDir dir;
    const std::string ep = "ipc://" + dir.path() + "/rpc";
    // The handler reads the flag by reference while the test sets it, hence the atomic. It is
    // declared before the server and so outlives it.
    std::atomic<bool> good{false};
    const Frames bad = k.reply;
    FakeServer server(ep, [&](const Frames &request) -> std::optional<Frames> {
      if (good) return Frames{ok, ok};
      (void)request;
      return bad;
    });
    varc_options options{};
    options.endpoint = ep.c_str();
    varc_client *c = nullptr;
    ASSERT_EQ(varc_open(&options, &c), VAR_OK);
    EXPECT_EQ(k.call(c), VARC_ERR_PROTOCOL) << k.what;
    EXPECT_NE(std::string(varc_last_error(c)).find("malformed reply"), std::string::npos);
    // From here the server answers correctly, so a failure of the next call would come from the
    // client's state after the bad reply.
    good = true;
    EXPECT_EQ(varc_set_var(c, "x", "1"), VAR_OK) << "after " << k.what;
    varc_close(c);
  }
}

TEST_F(ClientFailures, EndpointsThatZeroMqCannotUseAreRefusedAtOpen) {
  for (const char *endpoint : {"nonsense", "udp://127.0.0.1:5", "tcp://", "ipc://"}) {
    varc_options options{};
    options.endpoint = endpoint;
    // The value is never dereferenced; it only shows that a failed open sets the pointer to null.
    varc_client *c = reinterpret_cast<varc_client *>(1);
    EXPECT_EQ(varc_open(&options, &c), VARC_ERR_ENDPOINT) << endpoint;
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(std::string(varc_open_error()).find(endpoint), std::string::npos);
  }
  varc_options options{};
  options.timeout_ms = -1;
  varc_client *c = nullptr;
  EXPECT_EQ(varc_open(&options, &c), VAR_ERR_PARAM);
  EXPECT_EQ(varc_open(nullptr, nullptr), VAR_ERR_PARAM);
}

TEST_F(ClientFailures, ClientsOfSeveralThreadsWorkSideBySide) {
  serve_reply({int32_frame(0), int32_frame(0), "v"});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      varc_options options{};
      const std::string ep = endpoint();
      options.endpoint = ep.c_str();
      varc_client *c = nullptr;
      // A thread that cannot open leaves the total 50 short, which the check after the joins
      // reports.
      if (varc_open(&options, &c) != VAR_OK) return;
      char buf[VAR_TEXT_SIZE];
      // Each success adds 1, so eight threads of 50 calls must reach 400.
      for (int i = 0; i < 50; ++i) good += varc_get_var(c, "x", buf) == VAR_OK;
      varc_close(c);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good, 8 * 50);
}

}  // namespace
// A subscription whose server has stopped answering (a stopped process keeps
// its connection open) pings once per silence, not once a second: the pings
// would wait in the connection and reach the server in a heap when it runs
// again.
TEST_F(ClientFailures, SubscriptionToASilentServerSendsOnePingPerSilence) {
  const std::string events = "ipc://" + dir_.path() + "/events";
  FakeServer silent(events, [](const Frames &) { return std::optional<Frames>(); });
  varc_options options{};
  options.endpoint = events.c_str();
  options.timeout_ms = 10000;
  varc_subscription *sub = nullptr;
  ASSERT_EQ(varc_subscribe(&options, nullptr, &sub), VAR_OK) << varc_open_error();
  // Five seconds of silence: within the client's limit of seven, past which
  // it connects afresh.
  varc_event event{};
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) varc_next_event(sub, &event, 200);
  varc_unsubscribe(sub);
  // The fake server keeps the frames after the first two: a ping (its type
  // alone) leaves none, a subscribe its parameters.
  int pings = 0;
  for (const Frames &request : silent.requests()) {
    if (request.empty()) ++pings;
  }
  EXPECT_LE(pings, 1);
}

}  // namespace varstore::testing
