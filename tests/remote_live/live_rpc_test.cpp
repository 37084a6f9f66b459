// Remote calls of every procedure through the real remote-call module, many
// clients at once, and a stop while clients are calling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "rpc_test_support.h"
#include "varstore/varstore.h"

using rpc_test::Frames;
using rpc_test::int32_frame;
using rpc_test::int32_of;

namespace {

// Pads a text with NULs to the fixed size that wait_int_var and setd_var expect. A text of
// VAR_TEXT_SIZE or more would come out without a NUL.
std::string block(const std::string &text) {
  std::string b = text;
  b.resize(VAR_TEXT_SIZE, '\0');
  return b;
}

class LiveRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoint, the settings and the data file all lie in this test's own folder. The
    // environment is set before var_init, so that the library starts with these values.
    endpoint_ = "ipc://" + dir_.path() + "/rpc";
    env_.emplace_back("VARSTORE_RPC_ENDPOINT", endpoint_);
    env_.emplace_back("VARSTORE_SETTINGS", dir_.path() + "/settings.ini");
    env_.emplace_back("VARSTORE_TRACE_LEVEL", "-1");
    ASSERT_EQ(var_init(), VAR_OK);
    // The file does not exist yet, so the load is expected to fail with VAR_ERR_OPEN. The path
    // still matters: a later stop saves the variables there.
    ASSERT_EQ(var_load((dir_.path() + "/var.dat").c_str()), VAR_ERR_OPEN);
  }
  void TearDown() override { var_deinit(); }

  // One call; the status and the reply items.
  rpc_test::Reply call(const Frames &request) {
    // Each call uses a client of its own. Without an answer in 10 seconds it yields status -1 and
    // no items, which the checks after it report as a mismatch.
    rpc_test::TestClient client(endpoint_);
    auto frames = client.call(request, std::chrono::seconds(10));
    EXPECT_TRUE(frames.has_value());
    return frames ? rpc_test::parse_reply(*frames) : rpc_test::Reply{-1, {}};
  }

  // Members are destroyed in reverse order, so the folder outlives the environment entries that
  // point into it.
  rpc_test::TempDir dir_;
  std::string endpoint_;
  // A list constructs its elements in place and does not move them as it grows, so the entries
  // need not be movable.
  std::list<rpc_test::ScopedEnv> env_;
};

TEST_F(LiveRpcTest, EveryProcedure) {
  auto r = call({"create_var", "speed", "motor", "1.5", int32_frame(1)});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(int32_of(r.items[0]), VAR_OK);
  EXPECT_EQ(int32_of(r.items[1]), 101);

  r = call({"create_var", "speed", "", "0", int32_frame(0)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_NAME_EXISTS)}));
  r = call({"create_var", std::string(32, 'n'), "", "0", int32_frame(0)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_PARAM)}));
  // The name is too long and also contains a character that is not allowed; the character is
  // reported first.
  r = call({"create_var", std::string(40, 'n') + "-", "", "0", int32_frame(0)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_NAME)}));

  r = call({"update_var", int32_frame(101), "speed", "rpm", "2", int32_frame(1)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK)}));

  r = call({"get_var_info", int32_frame(101)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK), "speed", "rpm", "2", int32_frame(1)}));
  r = call({"get_var_info", int32_frame(7)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_NOT_FOUND)}));

  r = call({"get_var_id", "speed"});
  EXPECT_EQ(r.items, (Frames{int32_frame(101)}));
  r = call({"get_var_id", "nothing"});
  EXPECT_EQ(r.items, (Frames{int32_frame(0)}));

  // The variable was created from "1.5", a real. Setting "0" makes it an integer 0, which the
  // waits below need: the first takes it to 1, the second finds 1 and fails, and waitd_int_var
  // takes it back to 0.
  r = call({"set_var", "speed", "0"});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK)}));
  r = call({"get_var", "speed"});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK), "0"}));
  r = call({"get_var", "nothing"});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_NOT_FOUND)}));

  r = call({"wait_int_var", block("speed"), int32_frame(0)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK)}));
  r = call({"wait_int_var", block("speed"), int32_frame(0)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_WAIT)}));
  r = call({"waitd_int_var", int32_frame(101), int32_frame(1)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK)}));

  r = call({"setd_var", int32_frame(101), block("2.5")});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK)}));
  r = call({"setd_var", int32_frame(101), std::string(VAR_TEXT_SIZE, 'x')});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_PARAM)}));  // no NUL in the block
  r = call({"getd_var", int32_frame(101)});
  // "2.5" made the variable a real again, and reals are sent with eight decimals.
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_OK), "2.50000000"}));
  r = call({"getd_var", int32_frame(9)});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_NOT_FOUND)}));

  // The library runs inside the test's process, so a lock taken here directly is met by the
  // client's set_var.
  ipvar_lock(get_ipvar(101));
  r = call({"set_var", "speed", "1"});
  EXPECT_EQ(r.items, (Frames{int32_frame(VAR_ERR_LOCKED)}));
  ipvar_unlock(get_ipvar(101));

  call({"create_var", "b", "", "x", int32_frame(0)});
  r = call({"get_var_list"});
  // Two records make 1 + 2 * 5 = 11 items. speed is persisted and shows its current value, not the
  // "2" of its definition.
  EXPECT_EQ(r.items, (Frames{int32_frame(2), "speed", "rpm", "2.50000000", int32_frame(101),
                             int32_frame(1), "b", "", "x", int32_frame(102), int32_frame(0)}));
}

TEST_F(LiveRpcTest, MalformedRequestsRunNothing) {
  call({"create_var", "v", "", "5", int32_frame(0)});
  // These requests fail in the status of the call and bring no items, unlike refusals such as
  // VAR_ERR_NOT_FOUND, which come as an item under status 0. An unknown procedure has a status of
  // its own. The text with a NUL is built with its length, as the literal alone would end at the
  // NUL.
  struct Case {
    const char *what;
    Frames request;
    int32_t status;
  } cases[] = {
      {"unknown procedure", {"drop_everything"}, -988},
      {"missing frame", {"set_var", "v"}, -1000},
      {"int32 of 3 bytes", {"getd_var", std::string(3, '\0')}, -1000},
      {"text of 256 bytes", {"set_var", "v", std::string(256, '7')}, -1000},
      {"NUL in a text", {"set_var", "v", std::string("7\0", 2)}, -1000},
      {"short block", {"wait_int_var", "v", int32_frame(0)}, -1000},
      {"missing persist", {"create_var", "w", "", "1"}, -1000},
  };
  for (const Case &c : cases) {
    auto r = call(c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.items.empty()) << c.what;
  }
  // Several rows tried to write 7s to v and one to create w, so an unchanged 5 and a missing w
  // show that nothing ran.
  EXPECT_EQ(get_int_var("v"), 5);
  EXPECT_EQ(get_var_id("w"), 0);
}

TEST_F(LiveRpcTest, FiftyClientsMixingEveryProcedure) {
  constexpr int kClients = 50;
  constexpr int kRounds = 40;
  // The threads only count their mismatches, and the test checks the sum once they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      rpc_test::TestClient client(endpoint_);
      auto ask = [&](const Frames &req) {
        auto f = client.call(req, std::chrono::seconds(20));
        // A timeout becomes a reply with status -1 and no items, which fails each comparison
        // below.
        if (!f) return rpc_test::Reply{-1, {}};
        return rpc_test::parse_reply(*f);
      };
      std::string name = "c" + std::to_string(c);
      auto r = ask({"create_var", name, "client", "0", int32_frame(c % 2)});
      if (r.status != 0 || r.items.size() != 2 || int32_of(r.items[0]) != 0) {
        ++wrong;
        // Without a valid id the rounds could not address the variable, so this client stops after
        // one error.
        return;
      }
      int id = int32_of(r.items[1]);
      // Each client changes only its own variable, so exact answers can be expected while 49
      // others are calling.
      for (int i = 0; i < kRounds; ++i) {
        std::string value = std::to_string(i);
        // The order matters, and the chain stops at the first mismatch. setd_var puts the variable
        // at 0, the wait for 0 sets it to 1, and the wait for 1 brings it back to 0.
        bool ok =
            ask({"set_var", name, value}).items == Frames{int32_frame(0)} &&
            ask({"get_var", name}).items == Frames{int32_frame(0), value} &&
            ask({"getd_var", int32_frame(id)}).items == Frames{int32_frame(0), value} &&
            ask({"get_var_id", name}).items == Frames{int32_frame(id)} &&
            ask({"setd_var", int32_frame(id), block("0")}).items == Frames{int32_frame(0)} &&
            ask({"wait_int_var", block(name), int32_frame(0)}).items == Frames{int32_frame(0)} &&
            ask({"waitd_int_var", int32_frame(id), int32_frame(1)}).items ==
                Frames{int32_frame(0)} &&
            ask({"update_var", int32_frame(id), name, "d" + value, "0", int32_frame(1)}).items ==
                Frames{int32_frame(0)};
        auto info = ask({"get_var_info", int32_frame(id)});
        // The items are status, name, description, initial text and persist flag, so index 2 is
        // the description just updated.
        ok = ok && info.items.size() == 5 && info.items[2] == "d" + value;
        auto list = ask({"get_var_list"});
        int32_t count = list.items.empty() ? -1 : int32_of(list.items[0]);
        // The client's own variable exists, so the list holds at least one record. An empty reply
        // counts as -1 and fails before the conversion to an unsigned size.
        ok = ok && count >= 1 && list.items.size() == 1 + 5 * static_cast<size_t>(count);
        if (!ok) ++wrong;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One variable per client: the rounds create no others.
  EXPECT_EQ(get_var_list(nullptr), kClients);
}

TEST_F(LiveRpcTest, StopWhileClientsAreCalling) {
  call({"create_var", "v", "", "0", int32_frame(1)});
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, odd{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 8; ++c) {
    threads.emplace_back([&] {
      while (!stop) {
        // A new client for each request means that an answer arriving after the 300 ms cannot be
        // taken for the answer to the next request.
        rpc_test::TestClient client(endpoint_);
        auto f = client.call({"set_var", "v", "1"}, std::chrono::milliseconds(300));
        if (!f) continue;  // no server any more
        auto r = rpc_test::parse_reply(*f);
        ++answered;
        // Around the stop two answers are right: the set was done, or the library was already
        // unavailable. Anything else that still arrives counts as odd.
        bool fine = r.status == 0 && r.items.size() == 1 &&
                    (int32_of(r.items[0]) == VAR_OK || int32_of(r.items[0]) == VAR_ERR_UNAVAILABLE);
        if (!fine) ++odd;
      }
    });
  }
  while (answered < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // At least 50 calls have been answered by now, so the stop happens while the clients are at
  // work. It has to finish within 10 seconds although they keep calling.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  // Longer than the clients' 300 ms timeout, so calls under way at the stop can run out before the
  // threads are told to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(odd.load(), 0);
  // The changes made until the stop were saved.
  ASSERT_EQ(var_init(), VAR_OK);
  // The same load failed in SetUp, so the file was written by the stop. v was created with 0, and
  // reading 1 shows that the clients' value was saved.
  ASSERT_EQ(var_load((dir_.path() + "/var.dat").c_str()), VAR_OK);
  EXPECT_EQ(get_int_var("v"), 1);
}

}  // namespace
