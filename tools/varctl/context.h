// What every varctl subcommand shares: the connection flags, the client
// made from them, and the reporting of failures.
#ifndef VARSTORE_VARCTL_CONTEXT_H
#define VARSTORE_VARCTL_CONTEXT_H

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "varstore/client.hpp"

namespace CLI {
class App;
}

namespace varstore::varctl {

struct ConnectionOptions {
  std::string endpoint;  // empty: the default, as vard's
  double timeout_seconds = VARC_DEFAULT_TIMEOUT_MS / 1000.0;
  std::string server_key;
  std::string server_key_file;
  std::string client_key_file;
};

class Context {
 public:
  ConnectionOptions connection;
  // --json was given: failures are reported as one JSON object on standard
  // error, {"error": TEXT, "code": N, "result": WORD} (code and result only
  // for a failed call; "usage": true for wrong usage).
  bool json = false;
  // The subcommand chosen on the command line; returns the exit status.
  std::function<int()> action;

  // The options of a client as the connection flags give them.
  varstore::ClientOptions client_options() const;

  // The client, opened on first use; nullptr after a failure, which has
  // been reported, with the exit status in *status.
  varstore::Client *client(int *status);

  // Reports a failed call ("varctl: get_var speed: not found (-988)"), with
  // the cause when one is known ("...: bad name (-986): a name is ..."), and
  // returns the exit status for it.
  int fail(const std::string &what, int code, const std::string &cause = "");

  // Reports a failure that is no failed call ("gave up after 5 s: ready is
  // 0, not 1") and returns `status`.
  int failure(const std::string &text, int status);

  // Reports wrong usage found after parsing; returns kExitUsage.
  int usage(const std::string &message);

 private:
  // "varctl: TEXT" on standard error, or its JSON form.
  void report_failure(const std::string &text, int code);

  varstore::Client client_;
};

// JSON as one line with its line break; invalid UTF-8 in a value is
// replaced, never fatal.
std::string json_line(const nlohmann::json &value);
// Prints json_line on standard output and flushes it.
void print_json(const nlohmann::json &value);

void add_definition_commands(CLI::App &app, Context &context);
void add_value_commands(CLI::App &app, Context &context);
void add_watch_command(CLI::App &app, Context &context);
void add_history_command(CLI::App &app, Context &context);
void add_batch_commands(CLI::App &app, Context &context);
void add_transfer_commands(CLI::App &app, Context &context);
void add_status_command(CLI::App &app, Context &context);
void add_ping_command(CLI::App &app, Context &context);

}  // namespace varstore::varctl

#endif
