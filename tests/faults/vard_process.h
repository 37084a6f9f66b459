// A vard of the test's own: its variable file, settings file and ipc
// endpoint in the test's folder.
#ifndef VARSTORE_TESTS_FAULTS_VARD_PROCESS_H
#define VARSTORE_TESTS_FAULTS_VARD_PROCESS_H

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "varstore/client.h"

namespace faults {

class Vard {
 public:
  // Starts vard with --file FILE (DIR/var.dat when empty) --endpoint
  // ipc://DIR/rpc --settings DIR/settings.ini and the flags given; through
  // `launcher` (a program and its arguments, such as prlimit) when given.
  Vard(const std::string &dir, const std::vector<std::string> &flags, const Environment &extra = {},
       const std::string &file = "", const std::vector<std::string> &launcher = {});
  ~Vard();
  Vard(const Vard &) = delete;
  Vard &operator=(const Vard &) = delete;

  // Waits until it answers a call (at most 30 s).
  bool answering();
  // SIGTERM, then its exit status.
  int stop();

  const std::string &endpoint() const { return endpoint_; }
  const std::string &file() const { return file_; }
  Process &process() { return *process_; }

 private:
  std::string endpoint_;
  std::string file_;
  std::unique_ptr<Process> process_;
};

// A client of the library's own client library.
class Client {
 public:
  explicit Client(const std::string &endpoint, int timeout_ms = 10000);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  varc_client *get() const { return client_; }

  // Creates a persisted variable of that name and initial value; the result
  // code of the call.
  int create_persisted(const char *name, const char *init) const;

 private:
  varc_client *client_ = nullptr;
};

}  // namespace faults

#endif
