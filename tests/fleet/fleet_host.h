// A vard of the fleet tests: its own folder, variable file and ipc
// endpoint, bridged to the test's cluster under a host name.
#ifndef VARSTORE_FLEET_FLEET_HOST_H
#define VARSTORE_FLEET_FLEET_HOST_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace fleet_test {

class FleetHost {
 public:
  explicit FleetHost(std::string name);
  ~FleetHost();
  FleetHost(const FleetHost &) = delete;
  FleetHost &operator=(const FleetHost &) = delete;

  const std::string &name() const { return name_; }
  const std::string &dir() const { return dir_; }
  std::string endpoint() const { return "ipc://" + dir_ + "/rpc"; }
  // vard's local endpoint (beside the ipc one).
  std::string local_endpoint() const { return "unix://" + dir_ + "/local"; }
  // The web face's URL as vard printed it, ending in '/'; "" when it printed none.
  std::string web_url() const;
  std::string log() const;
  std::string output() const;  // vard's standard output

  // Starts vard on `file` (default: var.dat in the folder) with the flags
  // and waits until it answers on its endpoint.
  bool start(const std::vector<std::string> &flags, const std::string &file = "");
  int stop();   // SIGTERM; the exit status
  void kill();  // SIGKILL: no save, no "offline"

  // Flags of every local varctl call (CURVE keys).
  void set_local_flags(std::vector<std::string> flags) { local_flags_ = std::move(flags); }
  // varctl on this host's endpoint, or with any arguments.
  varstore::testing::RunResult local(const std::vector<std::string> &args) const;
  static varstore::testing::RunResult varctl(const std::vector<std::string> &args,
                                             const std::string &scratch);
  // A shell command line with varctl's path in $VARCTL (for pipes).
  static varstore::testing::RunResult shell(const std::string &command, const std::string &scratch,
                                            std::chrono::milliseconds limit);

 private:
  varstore::testing::Environment environment() const;

  std::string name_;
  std::string dir_;
  std::unique_ptr<varstore::testing::ChildProcess> vard_;
  std::vector<std::string> local_flags_;
};

}  // namespace fleet_test

#endif
