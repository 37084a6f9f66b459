// A host killed at random moments while it writes with the journal on:
// after each restart every write it was told is on disk is there, the file
// and the journal load, and nothing is there twice.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "var_file_bytes.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kVariables = 20;
constexpr int kRounds = 500;

class JournalChild {
 public:
  JournalChild(const std::string &file, int round) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The real settings module alone, which takes the journal's settings
    // from the environment.
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0 &&
          std::string(*e).rfind("VARSTORE_", 0) != 0)
        env_text.emplace_back(*e);
    env_text.push_back("LD_LIBRARY_PATH=" + fs::absolute(fs::path(file)).parent_path().string() +
                       "/modules");
    env_text.push_back("VARSTORE_SETTINGS=" + file + ".ini");
    env_text.push_back("VARSTORE_SETTING_VAR_JOURNAL=on");
    env_text.push_back("VARSTORE_SETTING_VAR_JOURNAL_SYNC_MS=2");
    env_text.push_back("VARSTORE_SETTING_VAR_JOURNAL_SYNC_WRITES=on");
    std::vector<char *> env;
    for (std::string &s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::string round_text = std::to_string(round), count_text = std::to_string(kVariables);
    std::string program = JOURNAL_KILL_CHILD;
    char *argv[] = {program.data(), const_cast<char *>(file.c_str()), round_text.data(),
                    count_text.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
  }
  ~JournalChild() {
    if (pid_ > 0) kill_now();
    close(read_end_);
  }
  // Waits for the next acknowledgement; false when none comes.
  bool wait_for_ack() {
    pollfd p{read_end_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    int k = 0;
    if (read(read_end_, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      ADD_FAILURE() << "the child ended with status " << WEXITSTATUS(status);
      return false;
    }
    last_ = k;
    return true;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    int k = 0;
    while (read(read_end_, &k, sizeof k) == static_cast<ssize_t>(sizeof k)) last_ = k;
  }
  int last_acked() const { return last_; }  // -1: nothing

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  int last_ = -1;
};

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
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int acked;
    {
      JournalChild child(file, round);
      int acks = static_cast<int>(random() % 4);
      for (int a = 0; a < acks; ++a) ASSERT_TRUE(child.wait_for_ack()) << "the child stopped";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
      child.kill_now();
      acked = child.last_acked();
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
      ASSERT_LE(got, std::make_pair(round, acked + 1)) << name << " = " << text;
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
