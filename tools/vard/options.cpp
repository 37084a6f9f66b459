#include "options.hpp"

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdlib>
#include <iostream>

namespace vard {

namespace {

constexpr const char *kDescription =
    "vard: the varstore daemon.\n"
    "Keeps the variables of this machine in libvarstore, loads them from the variable file,\n"
    "serves them to other processes over ZeroMQ (see varctl) and saves them back.\n"
    "Signals: SIGTERM or SIGINT stop serving, save and exit 0; SIGHUP saves at once.\n"
    "Each flag that is not given leaves its environment variable (shown in brackets) as it is.";

void set(const char *name, const std::optional<std::string> &value) {
  if (value) setenv(name, value->c_str(), 1);
}

}  // namespace

std::optional<Options> parse_options(int argc, char **argv, int *exit_code) {
  Options o;
  CLI::App app(kDescription, "vard");
  app.set_version_flag("--version", std::string("vard 1.0.0"));
  app.option_defaults()->always_capture_default();

  app.add_option("-f,--file", o.file,
                 "Variable file to load and save. Default: the setting [var] path of the "
                 "settings file, else data/var.dat below the working folder. A missing file is "
                 "a first start; a corrupt one stops vard (see --force)")
      ->type_name("PATH");
  app.add_option("-e,--endpoint", o.endpoint,
                 "ZeroMQ endpoint to serve, ipc://PATH or tcp://HOST:PORT "
                 "[VARSTORE_RPC_ENDPOINT]. Default: ipc://$XDG_RUNTIME_DIR/varstore/rpc, else "
                 "ipc:///tmp/varstore-$UID/rpc (folder made with mode 0700). A tcp endpoint "
                 "on an address other than loopback needs CURVE")
      ->type_name("ENDPOINT");
  app.add_option("--curve-secret", o.curve_secret_file,
                 "CURVE: file holding the server's secret key (z85, mode 0600; make one with "
                 "varstore-rpc-keygen) [VARSTORE_RPC_CURVE_SECRET_FILE]")
      ->type_name("FILE");
  app.add_option("--curve-clients", o.curve_clients_file,
                 "CURVE: file listing the public keys of the clients let in, one per line "
                 "[VARSTORE_RPC_CURVE_CLIENTS_FILE]")
      ->type_name("FILE");
  app.add_option("--trace-file", o.trace_file,
                 "File for the library's trace lines, a rotating log; '-' is standard error "
                 "[VARSTORE_TRACE_FILE]. Default: standard error")
      ->type_name("PATH");
  app.add_option("--trace-level", o.trace_level,
                 "Highest trace level recorded: 1 errors, 2 file problems, 4 definitions and "
                 "file operations, 5 value writes, 6 value reads [VARSTORE_TRACE_LEVEL]. "
                 "Default: 4")
      ->type_name("N")
      ->check(CLI::Range(-1, INT_MAX).description(""), "a level from -1 up");
  app.add_option("--settings", o.settings,
                 "Settings file (INI) [VARSTORE_SETTINGS]. Default: "
                 "$XDG_CONFIG_HOME/varstore/settings.ini, else ~/.config/varstore/settings.ini")
      ->type_name("PATH");
  app.add_option("--autosave", o.autosave_seconds,
                 "Save every SECONDS when anything changed; 0 saves only on SIGHUP and at stop")
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](const std::string &text) -> std::string {
            std::size_t used = 0;
            double value = -1;
            try {
              value = std::stod(text, &used);
            } catch (const std::exception &) {
              used = 0;
            }
            return used == text.size() && value >= 0 && value <= 86400.0 * 365
                       ? std::string()
                       : "'" + text + "' is not a number of seconds from 0 to one year";
          },
          ""));
  app.add_flag(
      "--force", o.force,
      "Start even on a corrupt variable file: a copy of it is kept beside it "
      "(FILE.corrupt-TIME), and the first save that has changes to write replaces it with what "
      "could be read");

  std::string umask_text = "077";
  app.add_option("--umask", umask_text,
                 "File mode creation mask, octal: 077 makes the variable file, the trace file and "
                 "their folders private (0600, 0700); 027 shares them with the group. A file "
                 "that exists keeps its mode")
      ->type_name("OCTAL")
      ->check(CLI::Validator(
          [](const std::string &text) -> std::string {
            return !text.empty() && text.size() <= 4 &&
                           text.find_first_not_of("01234567") == std::string::npos
                       ? std::string()
                       : "'" + text + "' is not an octal mask such as 077";
          },
          ""));
  app.add_option("--max-variables", o.max_variables,
                 "Most variables the store may hold: a create_var call beyond it is refused "
                 "(unavailable); 0 sets no bound [VARSTORE_RPC_MAX_VARIABLES]. Default: " +
                     std::to_string(kDefaultMaxVariables))
      ->type_name("N")
      ->check(CLI::Range(0, 10000000));
  app.add_flag("--tcp-open-to-all-local-users", o.tcp_open_to_local_users,
               "Serve a tcp endpoint on loopback without CURVE, which lets every user of this "
               "machine read and change the variables; without this flag a tcp endpoint needs "
               "CURVE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    *exit_code = app.exit(e);
    return std::nullopt;
  } catch (const CLI::CallForVersion &e) {
    *exit_code = app.exit(e);
    return std::nullopt;
  } catch (const CLI::ParseError &e) {
    std::cerr << "vard: " << e.what() << " (see vard --help)\n";
    *exit_code = 2;
    return std::nullopt;
  }
  o.umask = static_cast<unsigned>(std::stoul(umask_text, nullptr, 8));
  return o;
}

void apply_environment(const Options &o) {
  set("VARSTORE_RPC_ENDPOINT", o.endpoint);
  set("VARSTORE_RPC_CURVE_SECRET_FILE", o.curve_secret_file);
  set("VARSTORE_RPC_CURVE_CLIENTS_FILE", o.curve_clients_file);
  set("VARSTORE_TRACE_FILE", o.trace_file);
  if (o.trace_level) setenv("VARSTORE_TRACE_LEVEL", std::to_string(*o.trace_level).c_str(), 1);
  set("VARSTORE_SETTINGS", o.settings);
  if (o.max_variables) {
    setenv("VARSTORE_RPC_MAX_VARIABLES", std::to_string(*o.max_variables).c_str(), 1);
  } else {
    setenv("VARSTORE_RPC_MAX_VARIABLES", std::to_string(kDefaultMaxVariables).c_str(), 0);
  }
}

}  // namespace vard
