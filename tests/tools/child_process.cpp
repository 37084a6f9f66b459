/*
 * Starts programs as child processes with their output sent to files, and turns the way they end
 * into a single number. The constructor spawns the child, running() polls and reaps it, wait()
 * repeats that up to a time limit, and the destructor kills a child that is still alive. Once
 * reaped, the result is kept in status_, which the other methods rely on. run_program() joins
 * these steps and returns the collected output.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace varstore::testing {

namespace {

std::vector<std::string> merged_environment(const Environment &overrides) {
  Environment all;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto &[name, value] : overrides) {
    if (value.empty()) {
      all.erase(name);  // an empty override removes the variable
    } else {
      all[name] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto &[name, value] : all) out.push_back(name + "=" + value);
  return out;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // The convention of shells: a child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Environment &environment,
                           const std::string &stdout_file, const std::string &stderr_file,
                           const std::string &working_dir) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // Kept in a variable because envp points into its strings, which must live until the spawn is
  // done.
  const std::vector<std::string> env = merged_environment(environment);
  std::vector<char *> envp;
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so relative output paths are resolved inside the working
  // folder.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child starts with no signal blocked, whatever the test thread has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // There is no search of PATH, so the first argument must be a path to the program. The error
  // comes back as the result, not in errno.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    // After the kill the child must still be waited for, or it would remain as a zombie.
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
}

void ChildProcess::signal(int signo) const {
  kill(pid_, signo);
}

bool ChildProcess::running() {
  // A reaped child must not be waited for again: its process id may by then belong to another
  // process.
  if (status_) return false;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = decode_status(raw);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The state is checked before the clock, so even a limit of zero notices a child that has
  // already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

RunResult run_program(const std::vector<std::string> &argv, const Environment &environment,
                      const std::string &scratch_dir, std::chrono::milliseconds limit) {
  // Gives each run its own file names, also when several threads start programs at once.
  static std::atomic<int> counter{0};
  const std::string base = scratch_dir + "/run-" + std::to_string(counter++);
  RunResult result;
  {
    ChildProcess child(argv, environment, base + ".out", base + ".err");
    const std::optional<int> status = child.wait(limit);
    // A timeout gives -1. Leaving the block then kills the child, so it has normally stopped
    // writing before the files are read.
    result.status = status ? *status : -1;
  }
  result.out = read_file(base + ".out");
  result.err = read_file(base + ".err");
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return result;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string &path, const std::string &content) {
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace varstore::testing
