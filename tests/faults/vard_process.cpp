/*
 * Starts a vard child process for a test, stops it, and opens clients to it. The constructor only
 * launches the process, so a test calls answering() before its first request and stop() when it
 * wants the exit status. Both sides meet at an ipc endpoint derived from the test's folder, so
 * vards in different folders don't collide.
 */
#include "vard_process.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace faults {

Vard::Vard(const std::string &dir, const std::vector<std::string> &flags, const Environment &extra,
           const std::string &file, const std::vector<std::string> &launcher)
    : endpoint_("ipc://" + dir + "/rpc"), file_(file.empty() ? dir + "/var.dat" : file) {
  // A settings file that --settings names must exist: an empty one unless
  // the test wrote its own.
  const std::string settings = dir + "/settings.ini";
  // Append mode creates a missing file but keeps the text of one the test wrote; the default mode
  // would empty it.
  std::ofstream(settings, std::ios::app);
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(),
              {FAULTS_VARD_PATH, "--file", file_, "--endpoint", endpoint_, "--settings", settings});
  argv.insert(argv.end(), flags.begin(), flags.end());
  Environment env = program_environment();
  // The test's entries go in last, so they win over the program's environment.
  for (const auto &[k, v] : extra) env[k] = v;
  process_ = std::make_unique<Process>(argv, env, dir + "/vard");
}

Vard::~Vard() = default;

bool Vard::answering() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero wait only polls: a vard that exits at start fails here at once, not after 30 s.
    if (process_->wait(std::chrono::milliseconds(0))) return false;  // it ended
    // Each round opens a new client with a short timeout, so one unanswered call costs little of
    // the 30 s.
    Client client(endpoint_, 500);
    var_info *list = nullptr;
    int32_t count = 0;
    if (client.get() != nullptr && varc_get_var_list(client.get(), &list, &count) == VAR_OK) {
      varc_free_list(list);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Vard::stop() {
  process_->signal(SIGTERM);
  auto status = process_->wait(std::chrono::seconds(60));
  // -1 stands for no exit status within the 60 s.
  return status ? *status : -1;
}

Client::Client(const std::string &endpoint, int timeout_ms) {
  varc_options options{};
  options.endpoint = endpoint.c_str();
  options.timeout_ms = timeout_ms;
  if (varc_open(&options, &client_) != VAR_OK) client_ = nullptr;
}

int Client::create_persisted(const char *name, const char *init) const {
  var_info info{};
  // info is zeroed and the copy stops one byte short, so a name too long is cut but still
  // terminated.
  std::strncpy(info.name, name, sizeof info.name - 1);
  std::strncpy(info.initval, init, sizeof info.initval - 1);
  info.persist = 1;
  int32_t id = 0;
  return varc_create_var(client_, &info, &id);
}

Client::~Client() {
  varc_close(client_);
}

}  // namespace faults
