// The host's own calls (rpc_call, rpc_call_at): the items are read where the
// host holds them, replies come only for a call that ran, and every call is
// counted once in rpc_call_stats, from many threads at once, with the
// duration the host's clock chain gives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc_test_support.h"

namespace rpc_test {
namespace {

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void collect(void *ctx, const void *data, int size) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(static_cast<const char *>(data),
                                                             static_cast<std::size_t>(size));
}

rpc_call_stat figures_of(const std::string &procedure, std::int32_t status) {
  std::vector<rpc_call_stat> all(64);
  const int n = rpc.call_stats(all.data(), static_cast<int>(all.size()));
  for (int i = 0; i < n && i < static_cast<int>(all.size()); ++i) {
    if (all[i].procedure == procedure && all[i].status == status) return all[i];
  }
  return rpc_call_stat{};
}

class RpcInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ =
        std::make_unique<ScopedEnv>("VARSTORE_RPC_ENDPOINT", "ipc://" + dir_.path() + "/rpc");
    ASSERT_TRUE(load_module());
    ASSERT_NE(rpc.call, nullptr);
    ASSERT_NE(rpc.call_at, nullptr);
    ASSERT_NE(rpc.call_stats, nullptr);
    ASSERT_EQ(register_test_procedures(), 0);
  }
  void TearDown() override { unload_module(); }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> endpoint_;
};

TEST_F(RpcInProcess, RepliesOnlyForACallThatRanAndEveryCallCountedOnce) {
  const std::string text = "in place";
  const rpc_item item{text.data(), static_cast<int>(text.size())};
  std::vector<std::string> replies;
  ASSERT_EQ(rpc.call("echo_text", &item, 1, collect, &replies), 0);
  EXPECT_EQ(replies, std::vector<std::string>{text});
  replies.clear();
  EXPECT_EQ(rpc.call("fail", nullptr, 0, collect, &replies), -5);
  EXPECT_TRUE(replies.empty()) << "a failed call handed out what it pushed";
  EXPECT_EQ(rpc.call("no_such", nullptr, 0, collect, &replies), -988);
  const rpc_item oversized{text.data(), 1 << 20};
  EXPECT_EQ(rpc.call("echo_text", &oversized, 1, collect, &replies), -1000);

  // Many threads at once: no call lost from the figures, none counted twice.
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&item] {
      std::vector<std::string> mine;
      for (int i = 0; i < kCalls; ++i) {
        mine.clear();
        if (rpc.call("echo_text", &item, 1, collect, &mine) != 0 || mine.size() != 1) {
          ADD_FAILURE() << "a call from a thread failed";
          return;
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  const rpc_call_stat echo = figures_of("echo_text", 0);
  EXPECT_EQ(echo.calls, 1u + kThreads * kCalls);
  std::uint64_t bucketed = 0;
  for (const std::uint64_t b : echo.buckets) bucketed += b;
  EXPECT_EQ(bucketed, echo.calls);
  EXPECT_EQ(figures_of("fail", -5).calls, 1u);
  // A name no handler serves is counted as "", so callers cannot make up figures.
  EXPECT_EQ(figures_of("", -988).calls, 1u);
  EXPECT_EQ(figures_of("no_such", -988).calls, 0u);
}

TEST_F(RpcInProcess, ACallAtTheEndOfTheOneBeforeTakesItsDurationFromThere) {
  const std::string text = "x";
  const rpc_item item{text.data(), 1};
  // The call before ended 3 ms ago: this call counts from then.
  const std::int64_t before = monotonic_ns() - 3'000'000;
  std::int64_t clock = before;
  std::vector<std::string> replies;
  ASSERT_EQ(rpc.call_at("echo_text", &item, 1, collect, &replies, &clock), 0);
  EXPECT_EQ(replies, std::vector<std::string>{text});
  EXPECT_GE(clock, before + 3'000'000);
  EXPECT_LE(clock, monotonic_ns());
  const std::int64_t after_first = clock;
  ASSERT_EQ(rpc.call_at("echo_text", &item, 1, collect, &replies, &clock), 0);
  EXPECT_GE(clock, after_first);
  const rpc_call_stat echo = figures_of("echo_text", 0);
  EXPECT_EQ(echo.calls, 2u);
  EXPECT_GE(echo.seconds_sum, 0.003);
  // 0.0025 s < 3 ms: past the bucket of that bound.
  std::uint64_t slow = 0;
  for (int b = 8; b < RPC_CALL_BUCKETS; ++b) slow += echo.buckets[b];
  EXPECT_EQ(slow, 1u);
}

}  // namespace
}  // namespace rpc_test
