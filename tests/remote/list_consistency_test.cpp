// get_var_list while other threads create variables and load the file: each
// reply holds exactly as many records as its count says, all distinct and in
// order of id.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "remote_call.h"

namespace {

using ListConsistencyTest = RemoteTest;

// An item that is not four bytes long reads as 0. Copying the bytes avoids an unaligned access
// into the string's data.
int32_t as_int(const std::string &item) {
  int32_t v = 0;
  if (item.size() == 4) std::memcpy(&v, item.data(), 4);
  return v;
}

TEST_F(ListConsistencyTest, CountAndRecordsComeFromOneState) {
  // The file that the loader loads again and again.
  {
    std::string bytes("\xdb\x07\x00\x00\x32\x00\x00\x00", 8);
    for (int i = 0; i < 50; ++i) {
      var_info r{};
      std::snprintf(r.name, sizeof r.name, "file%d", i);
      std::snprintf(r.initval, sizeof r.initval, "%d", i);
      r.id = i + 1;
      bytes.append(reinterpret_cast<const char *>(&r), sizeof r);
    }
    FILE *f = std::fopen("list.dat", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(var_load("list.dat"), VAR_OK);

  constexpr int kCreators = 3;
  constexpr int kEach = 1500;
  std::atomic<int> creators_done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; ++t) {
    threads.emplace_back([t, &creators_done] {
      for (int i = 0; i < kEach; ++i) {
        var_info info{};
        std::snprintf(info.name, sizeof info.name, "t%d_%d", t, i);
        info.persist = i % 2;
        create_var(&info);
      }
      ++creators_done;
    });
  }
  threads.emplace_back([&creators_done] {
    for (int i = 0; i < 15 && creators_done < kCreators; ++i)
      EXPECT_EQ(var_load("list.dat"), VAR_OK);
  });

  int lists = 0;
  int longest = 0;
  // Until a list after the last create: on a loaded machine the creators
  // may run all at once between two lists, which then see only the file.
  bool created_all = false;
  while (!created_all || lists < 20) {
    created_all = creators_done == kCreators;
    FakeCall call = FakeCall::run("get_var_list", {});
    ASSERT_EQ(call.status, 0);
    ASSERT_FALSE(call.reply.empty());
    int32_t count = as_int(call.reply[0]);
    ASSERT_GE(count, 0);
    ASSERT_EQ(call.reply.size(), 1 + 5 * static_cast<size_t>(count)) << "count " << count;
    std::set<std::string> names;
    int32_t last_id = INT32_MIN;
    for (int32_t i = 0; i < count; ++i) {
      const std::string &name = call.reply[1 + 5 * i];
      int32_t id = as_int(call.reply[1 + 5 * i + 3]);
      ASSERT_GT(id, last_id);
      last_id = id;
      ASSERT_TRUE(names.insert(name).second) << name;
      ASSERT_TRUE(name.rfind("file", 0) == 0 || name.rfind("t", 0) == 0) << name;
    }
    longest = std::max(longest, count);
    ++lists;
  }
  for (auto &th : threads) th.join();
  EXPECT_GT(longest, 50);
  RecordProperty("lists", lists);
}

}  // namespace
