// Many threads at once on the registry and the cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace {

// Puts several threads on the same variables and checks rules that hold however the threads
// interleave. Creating, listing, waiting, writing and saving overlap, partly by name and partly
// through handles. Where the outcome depends on timing, the tests compare counts, ids or guard
// bytes and not exact values. Flags stop the endless loops, and the threads are joined before the
// final checks read shared results.
class ConcurrencyTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    var_init();
    FakeWorld::get().set_enabled_level(0);  // keep the fake trace quiet
  }
};

constexpr int kThreads = 8;

TEST_F(ConcurrencyTest, ExactlyOneWaiterWinsEachFlip) {
  int id = make("flag", "0");
  ipvar *flag = get_ipvar(id);
  constexpr int kFlips = 2000;
  std::atomic<int> wins0{0}, wins1{0};
  std::vector<std::thread> threads;
  // Half the threads wait for 0 (and flip to 1), half for 1 (and flip to 0);
  // every win is one flip, so wins alternate and never exceed the flips.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int expect = t % 2;
      std::atomic<int> &wins = expect == 0 ? wins0 : wins1;
      // A refused wait returns at once, so this loop polls. Threads that passed this test together
      // can each still win, so the total may end somewhat above 2000.
      while (wins0.load() + wins1.load() < kFlips) {
        // The remainder by 4 sends two threads by name and two through the handle, each pair with
        // one waiting for 0 and one for 1.
        if ((t % 4 < 2 ? wait_int_var("flag", expect) : ipvar_wait(flag, expect)) == VAR_OK) ++wins;
      }
    });
  }
  for (auto &th : threads) th.join();
  // The flag starts at 0, so 1001 wins for 0 and 1000 for 1 must leave it at 1, and equal wins at
  // 0.
  int total = wins0 + wins1;
  EXPECT_GE(total, kFlips);
  // Wins for 0 and for 1 alternate, starting with 0.
  EXPECT_EQ(wins0 - wins1, ipvar_geti(flag));
  EXPECT_TRUE(wins0 == wins1 || wins0 == wins1 + 1);
}

TEST_F(ConcurrencyTest, ConcurrentCreatesNeverShareAnId) {
  constexpr int kEach = 300;
  // One list for each thread, so the ids are collected without a lock.
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        var_info info{};
        std::snprintf(info.name, sizeof info.name, "t%d_%d", t, i);
        // A third of the requests search from 151 up and the rest from 101 up. The lower range
        // grows into the upper one, so the threads compete for the same free ids.
        info.id = (i % 3 == 0) ? 150 : 0;
        ASSERT_EQ(create_var(&info), VAR_OK);
        ids[t].push_back(info.id);
      }
    });
  }
  for (auto &th : threads) th.join();
  std::set<int> all;
  for (const auto &v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(get_var_list(nullptr), kThreads * kEach);
}

TEST_F(ConcurrencyTest, ListNeverWritesPastTheCountItReturns) {
  std::atomic<bool> stop{false};
  std::thread creator([&] {
    for (int i = 0; i < 3000 && !stop; ++i) {
      // Starting from zeros leaves id 0, which asks for the next free id from 101 up.
      var_info info{};
      std::snprintf(info.name, sizeof info.name, "c%d", i);
      create_var(&info);
    }
  });
  std::thread writer([&] {
    while (!stop) {
      // The variables may not exist yet in the first rounds; the results don't matter here, only
      // the writes running beside the list.
      set_int_var("c1", 5);
      setd_double_var(101, 2.5);
    }
  });
  for (int round = 0; round < 200; ++round) {
    // Room for every variable the creator can make, and a guard behind.
    int room = 3000;
    std::vector<var_info> list(room + 8);
    std::memset(list.data(), 0x5a, list.size() * sizeof(var_info));
    // The count and the records have to come from one view of the registry: a variable created in
    // between must not add a record beyond n.
    int n = get_var_list(list.data());
    ASSERT_LE(n, room);
    // The names made here start with "c", so a stray record would change the first byte, and
    // looking at that one byte is enough.
    for (size_t i = n; i < list.size(); ++i)
      ASSERT_EQ(static_cast<unsigned char>(list[i].name[0]), 0x5a) << "written past " << n;
    for (int i = 1; i < n; ++i) ASSERT_LT(list[i - 1].id, list[i].id);
  }
  stop = true;
  creator.join();
  writer.join();
}

TEST_F(ConcurrencyTest, ReadersAndWritersOfOneVariable) {
  make("shared", "0", 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      char buf[256];
      for (int i = 0; i < 2000; ++i) {
        // Threads at the same i take different cases, so writes of integers, reals and texts meet
        // reads, and the type changes under the readers.
        switch ((t + i) % 5) {
          case 0:
            set_int_var("shared", i);
            break;
          case 1:
            set_double_var("shared", i + 0.5);
            break;
          case 2:
            set_var("shared", i % 2 ? "text" : "12");
            break;
          case 3:
            get_var("shared", buf);
            break;
          default:
            get_double_var("shared");
            break;
        }
      }
    });
  }
  std::thread saver([&] {
    while (!stop) var_save();
  });
  for (auto &th : threads) th.join();
  // Set only after the workers are joined, so that saving overlaps their whole run.
  stop = true;
  saver.join();
  char buf[256];
  // The last value depends on timing, so only the result of the read is checked.
  EXPECT_EQ(get_var("shared", buf), VAR_OK);
}

}  // namespace
