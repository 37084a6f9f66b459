// Programs started by the end-to-end tests: vard, varctl, python.
#ifndef VARSTORE_TOOLS_CHILD_PROCESS_H
#define VARSTORE_TOOLS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varstore::testing {

using Environment = std::map<std::string, std::string>;

// A started program whose output goes to files.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string> &argv, const Environment &environment,
               const std::string &stdout_file, const std::string &stderr_file,
               const std::string &working_dir = "");
  ~ChildProcess();  // kills the program if it still runs
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // The exit status (128 + signal for a killed program), or nullopt when
  // it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // -1: did not finish in time (then killed)
  std::string out;
  std::string err;
};

// Runs a program to its end (at most `limit`) and collects its output.
RunResult run_program(const std::vector<std::string> &argv, const Environment &environment,
                      const std::string &scratch_dir,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

}  // namespace varstore::testing

#endif
