#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char **environ;

namespace faults {

bool eventually(const std::function<bool()> &condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

Environment program_environment() {
  Environment env;
  env["LD_LIBRARY_PATH"] = FAULTS_LIBRARY_DIR;
  const char *asan = std::getenv("ASAN_OPTIONS");
  // Appended after the inherited options, because a later entry wins when an option is given
  // twice.
  env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16:verify_asan_link_order=0";
  return env;
}

Process::Process(const std::vector<std::string> &argv, const Environment &environment,
                 const std::string &output_prefix)
    : out_path_(output_prefix + ".out"), err_path_(output_prefix + ".err") {
  std::map<std::string, std::string> merged;
  for (char **e = environ; *e != nullptr; ++e) {
    const char *eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto &[name, value] : environment) merged[name] = value;
  // Every string must be in place before pointers are taken: growing the vector moves the strings
  // and would leave envp dangling.
  std::vector<std::string> env_text;
  for (const auto &[name, value] : merged) env_text.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (std::string &a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  // The path is used as given, with no PATH search. On failure pid_ stays -1, which started()
  // reports as false.
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    wait(std::chrono::seconds(30));
  }
}

void Process::signal(int signo) const {
  // After reaping, the system may give the pid to another process, so nothing is sent once a
  // status is stored.
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Checked after the poll, so a limit of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::out() const {
  return read_text(out_path_);
}
std::string Process::err() const {
  return read_text(err_path_);
}

long Process::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtol skips the blanks after the six-character label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long Process::cpu_ticks() const {
  std::string stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
  // The fields after the command name, which is in parentheses.
  size_t close = stat.rfind(')');
  // Also taken when the process is gone, since read_text gives an empty string for a file it can't
  // open.
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // Skipping ") " lands on field 3, the state, hence the start at 3; utime is field 14 and stime
  // 15.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtol(field.c_str(), nullptr, 10);
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long Process::settled_resident_kib() const {
  long ticks = cpu_ticks();
  for (int i = 0; i < 66; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long now = cpu_ticks();
    if (now - ticks <= 1) break;
    ticks = now;
  }
  return resident_kib();
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int count_occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TempFolder::TempFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/varstore-faults-XXXXXX";
  // mkdtemp replaces the X's in the string's own buffer, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace faults
