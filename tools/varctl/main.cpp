// varctl: the command line of a varstore server (vard).
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "alarm_command.h"
#include "context.h"
#include "exit_status.h"
#if VARCTL_WITH_NATS
#include "nats_commands.h"
#endif
#include "number_checks.h"
#include "platform/environment.h"

namespace {

// Shown at the top of the help. It promises callers the exit statuses 0 to 3, so a change to one
// of those numbers has to be made here as well.
constexpr const char *kDescription =
    "varctl: reads and writes the variables of a varstore server (vard).\n"
    "Exit status: 0 success, 1 the server reported a failure, 2 wrong usage,\n"
    "3 the server could not be reached in time.";

// Gives "" for a variable that is not set, because building a std::string from a null pointer is
// undefined behaviour.
std::string environment(const char *name) {
  const char *value = varstore::platform::environment(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char **argv) {
#if VARCTL_WITH_NATS
  // Tested before any other setup because the NATS mode has its own parser and its own
  // subcommands. The test looks at the whole line up to "--", so `varctl get speed --nats URL`
  // goes there too.
  if (varstore::varctl::wants_nats(argc, argv)) return varstore::varctl::run_nats(argc, argv);
#endif
  varstore::varctl::Context context;
  varstore::varctl::ConnectionOptions &c = context.connection;
  // Filled in before the options are bound to the same fields: an option given on the command line
  // overwrites the value from the environment, and one left out keeps it.
  c.server_key_file = environment("VARSTORE_RPC_SERVER_KEY_FILE");
  c.client_key_file = environment("VARSTORE_RPC_CLIENT_KEY_FILE");

  CLI::App app(kDescription, "varctl");
  app.set_version_flag("--version", std::string("varctl 1.0.0"));
  app.require_subcommand(1);
  // Lets a subcommand hand options it does not know back to the main program, so that `varctl ping
  // --endpoint ...` works. Subcommands take this setting over when they are created, so it has to
  // come before the add_ calls below.
  app.fallthrough();
  app.footer(
      "Examples:\n"
      "  varctl ping --timeout 10\n"
      "  varctl create speed --desc 'motor speed' --init 0 --persist\n"
      "  varctl set speed 1500\n"
      "  varctl get speed\n"
      "  varctl set speed=1500 ready=1\n"
      "  varctl export > store.csv; varctl import --dry-run store.csv\n"
      "  varctl list --json\n"
      "  varctl wait ready 1 --max-wait 30\n"
      "  varctl watch speed 'motor_*' --json\n"
      "  varctl alarm set speed --hi 1600 --hihi 1800 --deadband 10 --on-delay 2s\n"
      "  varctl alarms --json; varctl watch --alarms\n"
      "  varctl history speed --since 1h --points 500 --csv\n"
      "  varctl --nats nats://fleet:4222 --host plant-a get|set|list|watch|status|call ...\n"
      "    (a host through NATS; see varctl --nats URL --help)\n"
      "Run varctl SUBCOMMAND --help for the flags of a subcommand.");
  app.add_option("-e,--endpoint", c.endpoint,
                 "Server endpoint: ipc://PATH or tcp://HOST:PORT (ZeroMQ), unix://PATH (the "
                 "local endpoint). Default: as vard's, $VARSTORE_RPC_ENDPOINT, else "
                 "ipc://$XDG_RUNTIME_DIR/varstore/rpc, else ipc:///tmp/varstore-$UID/rpc; "
                 "without CURVE keys the server's local endpoint is taken when it is there "
                 "($VARSTORE_LOCAL_ENDPOINT, else the socket 'local' beside that endpoint)")
      ->type_name("ENDPOINT");
  app.add_option("-t,--timeout", c.timeout_seconds, "Longest wait for each answer")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(varstore::varctl::seconds_check(false));
  app.add_option("--server-key", c.server_key,
                 "CURVE: the server's public key (z85); turns CURVE on")
      ->type_name("KEY");
  app.add_option("--server-key-file", c.server_key_file,
                 "CURVE: file holding the server's public key [VARSTORE_RPC_SERVER_KEY_FILE]")
      ->type_name("FILE");
  app.add_option("--client-key-file", c.client_key_file,
                 "CURVE: file holding this client's secret key, made with "
                 "varstore-rpc-keygen; its public key must be let in by the server "
                 "[VARSTORE_RPC_CLIENT_KEY_FILE]")
      ->type_name("FILE");

  // The subcommands work on this one context, which is declared before app and so outlives it.
  // Whichever is chosen leaves its work in context.action during the parse.
  varstore::varctl::add_definition_commands(app, context);
  varstore::varctl::add_batch_commands(app, context);
  varstore::varctl::add_value_commands(app, context);
  varstore::varctl::add_transfer_commands(app, context);
  varstore::varctl::add_status_command(app, context);
  varstore::varctl::add_ping_command(app, context);
  varstore::varctl::add_watch_command(app, context);
  varstore::varctl::add_alarm_commands(app, context);
  varstore::varctl::add_history_command(app, context);

  // Done by hand ahead of the parse, since a parse that throws may not have got as far as the
  // flag. Words after "--" are operands, so a "--json" there does not count.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--") break;
    if (std::string(argv[i]) == "--json") context.json = true;  // also for usage errors
  }
  try {
    // The help and version exceptions derive from ParseError, so their handlers have to stand
    // before the general one; otherwise `--help` would be reported as wrong usage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // With `varctl sped 5` the parser would only complain that a subcommand is missing, so the
    // first left-over word is named instead. A word starting with '-' is a mistaken option, and
    // the parser's own message serves better there.
    const std::vector<std::string> rest = app.remaining();
    if (app.get_subcommands().empty() && !rest.empty() && rest.front()[0] != '-') {
      return context.usage("unknown subcommand " + rest.front());
    }
    return context.usage(e.what());
  }
  // The command runs here, outside the try block, so that nothing it throws is taken for a usage
  // error. Calling an empty action would throw, hence the test.
  if (!context.action) return context.usage("no subcommand given");
  return context.action();
}
