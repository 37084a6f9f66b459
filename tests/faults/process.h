// Programs that the fault tests start: the test host and vard.
#ifndef VARSTORE_TESTS_FAULTS_PROCESS_H
#define VARSTORE_TESTS_FAULTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace faults {

// Variables set in a child's environment on top of the test's own.
using Environment = std::map<std::string, std::string>;

// The environment that the programs built here need: the folder of the
// library and its modules (a sanitizer's dlopen does not follow the
// library's RUNPATH), and sanitizer options that keep a child's memory use
// steady (a small quarantine) on top of the test's own.
Environment program_environment();

// A started program whose standard output and error go to files.
class Process {
 public:
  Process(const std::vector<std::string> &argv, const Environment &environment,
          const std::string &output_prefix);
  ~Process();  // kills the program if it still runs
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int signo) const;
  // The exit status (128 + signal when killed), or nullopt when the program
  // still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;
  // Resident memory in KiB (VmRSS), or -1.
  long resident_kib() const;
  // Processor time used so far (user and system) in clock ticks, or -1.
  long cpu_ticks() const;
  // The resident memory once the program has worked off what was sent to
  // it: when it used (nearly) no processor time for 300 ms, at most 20 s
  // from now.
  long settled_resident_kib() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// Whether the condition holds within the limit, polling it.
bool eventually(const std::function<bool()> &condition,
                std::chrono::seconds limit = std::chrono::seconds(20));

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &content);
// How often `part` occurs in `text`.
int count_occurrences(const std::string &text, const std::string &part);

// A folder of the test's own under the temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace faults

#endif
