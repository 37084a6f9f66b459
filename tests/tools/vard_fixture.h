// A vard of its own for each test: a temporary folder holding the variable
// file, the settings file, the trace file and the ipc endpoint.
#ifndef VARSTORE_TOOLS_VARD_FIXTURE_H
#define VARSTORE_TOOLS_VARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace varstore::testing {

// A record of the variable file, as the tests read it back.
struct FileRecord {
  std::string name;
  std::string desc;
  std::string initval;
  std::int32_t id = 0;
  std::int32_t persist = 0;
};

// The records of a whole variable file (common/variable_file.h: version,
// count, exactly count records), or nullopt for anything else.
std::optional<std::vector<FileRecord>> parse_variable_file(const std::string &bytes);

// A whole variable file of these records; a text as long as its field fills
// it without a NUL.
std::string variable_file_bytes(const std::vector<FileRecord> &records);

class VardTest : public ::testing::Test {
 protected:
  VardTest();
  ~VardTest() override;

  const std::string &dir() const { return dir_; }
  std::string endpoint() const { return "ipc://" + dir_ + "/rpc"; }
  std::string file() const { return dir_ + "/var.dat"; }
  std::string vard_log() const { return read_file(dir_ + "/vard.err"); }
  Environment environment() const;
  // Sets (or, with "", removes) a variable in the environment of the
  // programs started from now on.
  void set_env(const std::string &name, const std::string &value) { extra_env_[name] = value; }

  // Starts vard with --file and the given flags; with `ready`, waits until
  // it answers (the test fails if it does not).
  std::unique_ptr<ChildProcess> start_vard(const std::vector<std::string> &flags = {},
                                           bool ready = true);
  bool wait_until_answering(ChildProcess &vard);
  // SIGTERM and the exit status.
  int stop_vard(ChildProcess &vard);
  // Runs vard to its end (for start-up failures).
  RunResult run_vard(const std::vector<std::string> &flags);
  RunResult varctl(const std::vector<std::string> &args);

 private:
  std::string dir_;
  Environment extra_env_;
};

}  // namespace varstore::testing

#endif
