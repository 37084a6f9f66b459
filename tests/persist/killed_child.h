// A child program that reports progress as 4-byte integers on its standard
// output and is killed with SIGKILL by the crash tests.
#ifndef VARSTORE_TESTS_PERSIST_KILLED_CHILD_H
#define VARSTORE_TESTS_PERSIST_KILLED_CHILD_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

// Rounds of a crash test: the given number, or fewer where the environment
// says so (VARSTORE_CRASH_ROUNDS), else the build (sanitizer builds, whose
// children run several times slower, define CRASH_ROUNDS_LIMIT).
inline int crash_rounds(int rounds) {
  const char *env = std::getenv("VARSTORE_CRASH_ROUNDS");
  int limit = env != nullptr ? std::atoi(env) : 0;
#ifdef CRASH_ROUNDS_LIMIT
  if (limit <= 0) limit = CRASH_ROUNDS_LIMIT;
#endif
  return limit > 0 && limit < rounds ? limit : rounds;
}

class KilledChild {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs program with args and this process's environment, less the
  // variables that begin with one of drop, plus add.
  KilledChild(const std::string &program, std::vector<std::string> args,
              const std::vector<std::string> &drop, const std::vector<std::string> &add) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e) {
      std::string each(*e);
      bool dropped = false;
      for (const std::string &prefix : drop) dropped = dropped || each.rfind(prefix, 0) == 0;
      if (!dropped) env_text.push_back(each);
    }
    env_text.insert(env_text.end(), add.begin(), add.end());
    std::vector<char *> env;
    for (std::string &s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<char *> argv;
    std::string name = program;
    argv.push_back(name.data());
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
  }
  ~KilledChild() {
    if (pid_ > 0) kill_now();
    close(read_end_);
  }
  KilledChild(const KilledChild &) = delete;
  KilledChild &operator=(const KilledChild &) = delete;

  // Waits for the next report; false when none comes (the child ended: its
  // status is kept).
  bool wait_for_report() {
    pollfd p{read_end_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    int k = 0;
    if (read(read_end_, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) {
      if (pid_ > 0) waitpid(pid_, &status_, 0);
      pid_ = -1;
      return false;
    }
    last_ = k;
    last_at_ = Clock::now();
    return true;
  }
  // Kills the child and takes the reports it made before; true when it was
  // still running.
  bool kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    int k = 0;
    while (read(read_end_, &k, sizeof k) == static_cast<ssize_t>(sizeof k)) last_ = k;
    return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }
  int last_reported() const { return last_; }
  pid_t pid() const { return pid_; }  // -1 once it ended
  Clock::time_point last_report_time() const { return last_at_; }
  int exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
  int last_ = -1;
  int status_ = 0;
  Clock::time_point last_at_{};
};

#endif
