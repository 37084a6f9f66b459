// Many clients at once, and unloading the module while clients call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "rpc_test_support.h"

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

// Every test runs twice, with VARSTORE_RPC_WORKERS set to 0 and to 4. The environment is set
// before the module is loaded and its procedures are registered.
class RpcServing : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    endpoint_ = "ipc://" + dir_.path() + "/rpc";
    env_ = std::make_unique<ScopedEnv>("VARSTORE_RPC_ENDPOINT", endpoint_);
    workers_ = std::make_unique<ScopedEnv>("VARSTORE_RPC_WORKERS", GetParam());
    ASSERT_TRUE(load_module());
    ASSERT_EQ(register_test_procedures(), 0);
  }
  void TearDown() override { unload_module(); }

  // Runs dlclose, failing the test (and ending the process) if it hangs.
  static void unload_within(std::chrono::seconds limit) {
    // dlclose runs on another thread, so that this one can watch the clock.
    auto done = std::async(std::launch::async, [] { unload_module(); });
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "unloading the module hangs";
      // Returning is no way out: the future from std::async waits in its destructor for the task,
      // so the test would hang here too.
      std::_Exit(1);
    }
  }

  TempDir dir_;
  std::string endpoint_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<ScopedEnv> workers_;
};

TEST_P(RpcServing, FiftyClientsAtOnceEachGetTheirOwnReplies) {
  constexpr int kClients = 50;
  constexpr int kCalls = 100;
  std::atomic<int> wrong{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Odd clients use REQ and even ones DEALER. Each socket is made inside the thread that uses
      // it, since ZeroMQ sockets must not be shared between threads.
      TestClient client(endpoint_, c % 2 ? zmq::socket_type::req : zmq::socket_type::dealer);
      for (int i = 0; i < kCalls; ++i) {
        // The number is unique to client and call: client 7 sends 700012 in call 12 and must get
        // 700013. Blocks repeat after 26 clients, so it is the number that reveals a mixed-up
        // reply.
        const std::int32_t value = c * 100000 + i;
        std::string block(256, static_cast<char>('A' + c % 26));
        std::optional<Frames> reply;
        if (i % 2 == 0) {
          reply = client.call({"int_block", int32_frame(value), block});
          if (reply && *reply != Frames{int32_frame(0), int32_frame(value + 1), block}) ++wrong;
        } else {
          const std::string text = "client " + std::to_string(c) + " call " + std::to_string(i);
          reply = client.call({"echo_text", text});
          if (reply && *reply != Frames{int32_frame(0), text}) ++wrong;
        }
        if (!reply) {
          ++lost;
          return;
        }
      }
    });
  }
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(lost.load(), 0);
}

TEST_P(RpcServing, UnloadFinishesTheCallInFlight) {
  TestClient client(endpoint_);
  // The counter lives in the test program, so it survives the unload. It also runs on from earlier
  // tests, so only the difference counts.
  const int finished_before = slow_calls_finished();
  std::thread caller([&] { (void)client.call({"slow", int32_frame(300)}, 2s); });
  std::this_thread::sleep_for(100ms);  // the handler is asleep now
  unload_within(std::chrono::seconds(20));
  // Checked before the join: the handler had about 200 ms of sleep left when unloading began, so
  // the count can be right only if the unload waited for it.
  EXPECT_EQ(slow_calls_finished(), finished_before + 1);
  caller.join();
}

TEST_P(RpcServing, LoadAndUnloadCyclesWhileClientsCall) {
  constexpr int kClients = 8;
  constexpr int kCycles = 5;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        // A REQ socket whose request went unanswered cannot send again:
        // a new client takes over after each time-out.
        TestClient client(endpoint_);
        while (!stop.load()) {
          auto reply = client.call({"echo_text", "cycle"}, 200ms);
          if (!reply) break;
          if (*reply == Frames{int32_frame(0), "cycle"}) ++answered;
        }
      }
    });
  }
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    const int before = answered.load();
    // Waits for 20 more answers, at most 500 times 10 ms, which is about 5 seconds. The count is
    // taken anew in each cycle, so every reloaded module has to serve by itself.
    for (int waited = 0; answered.load() < before + 20 && waited < 500; ++waited) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(answered.load(), before + 20) << "cycle " << cycle << " served too little";
    unload_within(std::chrono::seconds(20));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(load_module());
    ASSERT_EQ(register_test_procedures(), 0);
  }
  // A client notices this after its current call, at the latest when the 200 ms run out.
  stop = true;
  for (std::thread &t : clients) t.join();
}

INSTANTIATE_TEST_SUITE_P(Threading, RpcServing, ::testing::Values("0", "4"), [](const auto &info) {
  return std::string(info.param) == "0" ? "Inline" : "Workers";
});

}  // namespace
}  // namespace rpc_test
