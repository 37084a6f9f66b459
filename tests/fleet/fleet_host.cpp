/*
 * Runs a vard as a child process in a temporary folder and drives it with varctl, also run as a
 * child. Starting builds the command line and environment, then polls the log and the endpoint
 * until vard answers; stopping or killing waits for the process, so the next start can reuse the
 * same folder and variable file. Output and log are read from files in that folder, which outlive
 * the process and go with the object. Calls on the host's own endpoint use its folder, while the
 * static ones use a scratch folder and know nothing of the host.
 */
#include "fleet_host.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fleet_test {

using varstore::testing::ChildProcess;
using varstore::testing::Environment;
using varstore::testing::RunResult;

namespace {

// Keeps settings, trace and RPC keys of whoever runs the tests out of the child: paths point into
// `dir`, and the RPC variables are blanked. environment() puts the endpoint back afterwards.
Environment tool_environment(const std::string &dir) {
  Environment env;
  env["LD_LIBRARY_PATH"] = TOOLS_LIBRARY_PATH;  // empty: removed
  env["VARSTORE_SETTINGS"] = dir + "/settings.ini";
  env["VARSTORE_TRACE_FILE"] = dir + "/trace.log";
  env["VARSTORE_TRACE_LEVEL"] = "1";
  for (const char *unset : {"VARSTORE_RPC_ENDPOINT", "VARSTORE_RPC_CURVE_SECRET_FILE",
                            "VARSTORE_RPC_CURVE_CLIENTS_FILE", "VARSTORE_RPC_SERVER_KEY_FILE",
                            "VARSTORE_RPC_CLIENT_KEY_FILE"})
    env[unset] = "";
  return env;
}

}  // namespace

FleetHost::FleetHost(std::string name) : name_(std::move(name)) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("fleet-host-" + name_ + "-XXXXXX")).string();
  // mkdtemp writes the real name over the X's in place, so the folder name is taken from the
  // pattern after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
}

FleetHost::~FleetHost() {
  // The process object goes before its folder. The error code keeps remove_all from throwing out
  // of a destructor.
  vard_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Environment FleetHost::environment() const {
  Environment env = tool_environment(dir_);
  env["VARSTORE_RPC_ENDPOINT"] = endpoint();
  return env;
}

std::string FleetHost::log() const {
  return varstore::testing::read_file(dir_ + "/vard.err");
}

std::string FleetHost::output() const {
  return varstore::testing::read_file(dir_ + "/vard.out");
}

std::string FleetHost::web_url() const {
  const std::string out = output();
  const auto at = out.find("web face at ");
  if (at == std::string::npos) return "";
  // The marker is 12 characters long: with it at 0 and the line end at 33, the URL is the 21
  // characters from 12. Without a line end the rest of the output is taken.
  std::string url = out.substr(at + 12, out.find('\n', at) - at - 12);
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

bool FleetHost::start(const std::vector<std::string> &flags, const std::string &file) {
  std::vector<std::string> argv = {VARD_PATH, "--file", file.empty() ? dir_ + "/var.dat" : file,
                                   "--autosave", "0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // Stop or kill a running vard first: this assignment creates the new process before it lets go
  // of the old one.
  vard_ =
      std::make_unique<ChildProcess>(argv, environment(), dir_ + "/vard.out", dir_ + "/vard.err");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (vard_->running() && std::chrono::steady_clock::now() < give_up) {
    // The log is tested first, so varctl is not spawned on every round. The list call uses the
    // local flags, which must therefore be set before start. A vard that exits ends the loop
    // early.
    if (log().find("serving") != std::string::npos && local({"list"}).status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int FleetHost::stop() {
  if (!vard_) return -1;
  vard_->signal(SIGTERM);
  const auto status = vard_->wait(std::chrono::seconds(60));
  vard_.reset();
  // -1 stands both for no vard and for one that did not exit within the minute.
  return status ? *status : -1;
}

void FleetHost::kill() {
  if (!vard_) return;
  vard_->signal(SIGKILL);
  // Waits for the process to be gone, so that a restart does not meet it on the same file and
  // endpoint.
  vard_->wait(std::chrono::seconds(60));
  vard_.reset();
}

RunResult FleetHost::local(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {VARCTL_PATH, "--endpoint", endpoint()};
  argv.insert(argv.end(), local_flags_.begin(), local_flags_.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return varstore::testing::run_program(argv, environment(), dir_);
}

RunResult FleetHost::varctl(const std::vector<std::string> &args, const std::string &scratch) {
  std::vector<std::string> argv = {VARCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return varstore::testing::run_program(argv, tool_environment(scratch), scratch);
}

RunResult FleetHost::shell(const std::string &command, const std::string &scratch,
                           std::chrono::milliseconds limit) {
  Environment env = tool_environment(scratch);
  env["VARCTL"] = VARCTL_PATH;
  return varstore::testing::run_program({"/bin/sh", "-c", command}, env, scratch, limit);
}

}  // namespace fleet_test
