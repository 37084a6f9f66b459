// The host's hold: requests sent while serving is held wait, and are
// answered once the host lets go; a host that did not ask for the hold is
// served at once.  Also what the module tells a host about its server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>

#include "rpc_test_support.h"

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

class RpcHold : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    endpoint_ = "ipc://" + dir_.path() + "/rpc";
    env_ = std::make_unique<ScopedEnv>("VARSTORE_RPC_ENDPOINT", endpoint_);
    workers_ = std::make_unique<ScopedEnv>("VARSTORE_RPC_WORKERS", GetParam());
  }
  void TearDown() override { unload_module(); }

  // Loads the module and starts it held, as the library does in var_init.
  void start_held() {
    ASSERT_TRUE(load_module());
    ASSERT_NE(rpc.hold, nullptr);
    ASSERT_EQ(rpc.hold(1), 0);
    ASSERT_EQ(register_test_procedures(), 0);
  }

  static Frames echo(const std::string &text) { return {int32_frame(0), text}; }

  TempDir dir_;
  std::string endpoint_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<ScopedEnv> workers_;
};

TEST_P(RpcHold, RequestsWaitUntilTheHoldIsReleased) {
  ScopedEnv asked("VARSTORE_RPC_HOLD", "1");
  start_held();
  TestClient client(endpoint_);
  auto pending = std::async(std::launch::async, [&] {
    return client.call({"echo_text", "queued"}, 60s);
  });
  // Nothing is answered while held (a wait that runs out is what it looks like).
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(rpc.hold(0), 0);
  // The request sent while held is answered now, without being sent again.
  EXPECT_EQ(pending.get(), echo("queued"));
}

TEST_P(RpcHold, HoldIsIgnoredUnlessTheHostAskedForIt) {
  ScopedEnv not_asked("VARSTORE_RPC_HOLD", "");
  start_held();
  TestClient client(endpoint_);
  EXPECT_EQ(client.call({"echo_text", "now"}), echo("now"));
}

TEST_P(RpcHold, UnloadWhileHeldEndsAtOnce) {
  ScopedEnv asked("VARSTORE_RPC_HOLD", "1");
  start_held();
  TestClient client(endpoint_);
  EXPECT_FALSE(client.call({"echo_text", "never"}, 200ms).has_value());
  const auto before = std::chrono::steady_clock::now();
  unload_module();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

INSTANTIATE_TEST_SUITE_P(Threading, RpcHold, ::testing::Values("0", "4"), [](const auto &info) {
  return std::string(info.param) == "0" ? "Inline" : "Workers";
});

class RpcServerState : public ::testing::Test {
 protected:
  void TearDown() override { unload_module(); }
  TempDir dir_;
};

TEST_F(RpcServerState, SaysWhatWasBoundOrWhyNot) {
  ScopedEnv endpoint("VARSTORE_RPC_ENDPOINT", "tcp://127.0.0.1:*");
  ASSERT_TRUE(load_module());
  ASSERT_NE(rpc.server_state, nullptr);
  char text[256];
  EXPECT_EQ(rpc.server_state(text, sizeof(text)), 0) << "nothing registered yet";
  ASSERT_EQ(register_test_procedures(), 0);
  ASSERT_EQ(rpc.server_state(text, sizeof(text)), 1);
  const std::string bound = text;
  EXPECT_EQ(bound.rfind("tcp://127.0.0.1:", 0), 0u) << bound;
  EXPECT_EQ(bound.find('*'), std::string::npos) << "the wildcard port is resolved: " << bound;
  // The resolved address is one a client can use.
  TestClient client(bound);
  EXPECT_EQ(client.call({"echo_text", "x"}), (Frames{int32_frame(0), "x"}));
  // A short buffer gets a cut, terminated text.
  char small[5];
  EXPECT_EQ(rpc.server_state(small, sizeof(small)), 1);
  EXPECT_STREQ(small, "tcp:");
  unload_module();

  ScopedEnv open_tcp("VARSTORE_RPC_ENDPOINT", "tcp://*:5599");
  ASSERT_TRUE(load_module());
  EXPECT_NE(register_test_procedures(), 0);
  EXPECT_EQ(rpc.server_state(text, sizeof(text)), -1);
  EXPECT_NE(std::string(text).find("needs CURVE"), std::string::npos) << text;
}

TEST_F(RpcServerState, StopRemovesTheSocketFileItMade) {
  const std::string path = dir_.path() + "/rpc";
  ScopedEnv endpoint("VARSTORE_RPC_ENDPOINT", "ipc://" + path);
  ASSERT_TRUE(load_module());
  ASSERT_EQ(register_test_procedures(), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  unload_module();
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left behind";
}

}  // namespace
}  // namespace rpc_test
