// A host killed at random moments while it writes with the journal on:
// after each restart every write it was told is on disk is there (without
// waiting for the disk: every write older than the sync interval), the file
// and the journal load, and nothing is there twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "killed_child.h"
#include "var_file_bytes.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVariables = 20;
constexpr int kRounds = 500;

// Every tenth round the child writes without waiting for the disk, as a
// host without --sync-writes; a write is then only sure to be there once
// the sync interval (2 ms) has passed, given kMargin on a loaded machine.
constexpr int kUnsyncedEvery = 10;
constexpr auto kMargin = std::chrono::milliseconds(250);

// The real settings module alone, which takes the journal's settings from
// the environment.
KilledChild journal_child(const std::string &file, int round, bool wait) {
  return KilledChild(
      JOURNAL_KILL_CHILD,
      {file, std::to_string(round), std::to_string(kVariables), wait ? "wait" : "nowait"},
      {"LD_LIBRARY_PATH=", "VARSTORE_"},
      {"LD_LIBRARY_PATH=" + fs::absolute(fs::path(file)).parent_path().string() + "/modules",
       "VARSTORE_SETTINGS=" + file + ".ini", "VARSTORE_SETTING_VAR_JOURNAL=on",
       "VARSTORE_SETTING_VAR_JOURNAL_SYNC_MS=2",
       std::string("VARSTORE_SETTING_VAR_JOURNAL_SYNC_WRITES=") + (wait ? "on" : "off")});
}

// A value r<round>k<k> as a pair that orders writes.
std::pair<int, int> write_of(const std::string &text) {
  std::pair<int, int> w{-2, -2};
  std::sscanf(text.c_str(), "r%dk%d", &w.first, &w.second);
  return w;
}

using JournalCrashTest = VarFileTest;

TEST_F(JournalCrashTest, KilledHostsLoseNoAcknowledgedWrite) {
  const std::string file = path("var.dat");
  fs::create_directories(path("modules"));
  fs::copy_file(REAL_SETTINGS_MODULE, path("modules/libvarstore-settings.so"));
  FakeWorld::get().put_setting("var", "journal", "on");
  std::mt19937 random(20240612);
  std::vector<std::pair<int, int>> floor(kVariables, {-1, 0});
  std::vector<int> defined;  // rounds whose d<round> was acknowledged
  auto started = std::chrono::steady_clock::now();
  const int rounds = crash_rounds(kRounds);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool wait = round % kUnsyncedEvery != kUnsyncedEvery - 1;
    int acked;  // the last write that must be there
    int reported;
    {
      KilledChild child = journal_child(file, round, wait);
      if (wait) {
        int acks = static_cast<int>(random() % 4);
        for (int a = 0; a < acks; ++a)
          ASSERT_TRUE(child.wait_for_report()) << "the child stopped: " << child.exit_status();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        child.kill_now();
        acked = reported = child.last_reported();
      } else {
        // Reports as they come, each with the time it was seen (no earlier
        // than its write), until the kill.
        std::vector<std::pair<int, KilledChild::Clock::time_point>> seen;
        auto run = kMargin + std::chrono::milliseconds(random() % 300);
        auto kill_at = KilledChild::Clock::now() + run;
        while (KilledChild::Clock::now() < kill_at) {
          ASSERT_TRUE(child.wait_for_report()) << "the child stopped: " << child.exit_status();
          seen.emplace_back(child.last_reported(), child.last_report_time());
        }
        auto killed = KilledChild::Clock::now();
        child.kill_now();
        reported = child.last_reported();
        acked = -1;
        for (const auto &[k, at] : seen)
          if (at + kMargin <= killed) acked = k;
      }
    }
    if (acked >= 0) defined.push_back(round);
    ASSERT_EQ(var_load(file.c_str()), fs::exists(file) ? VAR_OK : VAR_ERR_OPEN);
    for (int i = 0; i < kVariables; ++i) {
      std::string name = "v" + std::to_string(i);
      char text[VAR_TEXT_SIZE] = {};
      if (floor[i].first < 0 && get_var(name.c_str(), text) != VAR_OK) continue;  // never made
      ASSERT_EQ(get_var(name.c_str(), text), VAR_OK) << name;
      std::pair<int, int> got = write_of(text);
      ASSERT_GE(got, floor[i]) << name << " = " << text << ": an older value came back";
      if (acked >= 1) {
        ASSERT_GE(got, std::make_pair(round, acked)) << name << " = " << text;
      }
      ASSERT_LE(got, std::make_pair(round, reported + 1)) << name << " = " << text;
      floor[i] = got;
    }
    for (int r : defined) ASSERT_NE(get_var_id(("d" + std::to_string(r)).c_str()), 0) << r;
    int count = get_var_list(nullptr);
    std::vector<var_info> list(static_cast<size_t>(count));
    ASSERT_EQ(get_var_list(list.data()), count);
    std::set<std::string> names;
    for (const var_info &v : list) names.insert(varfile::field(v.name, VAR_NAME_SIZE));
    ASSERT_EQ(names.size(), list.size()) << "a variable is there twice";
    restart();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(3));
}

}  // namespace
