#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "common/endpoint_rule.h"
#include "flag_files.h"
#include "history/history_flags.h"
#include "http/http_flags.h"
#include "log.h"
#include "platform/environment.h"
#include "settings_reader.h"

namespace varstore::vard {

namespace {

constexpr const char *kDescription =
    "vard: the varstore daemon.\n"
    "Keeps the variables of this machine in libvarstore, loads them from the variable file,\n"
    "serves them to other processes over ZeroMQ and a local unix socket (see varctl) and\n"
    "saves them back.\n"
    "Signals: SIGTERM or SIGINT stop serving, save and exit 0; SIGHUP saves at once.\n"
    "Each flag that is not given is taken from section [vard] of the settings file (key: the\n"
    "flag's long name without dashes in front, e.g. autosave = 10; a key that is no flag's\n"
    "is named in a warning), else leaves its environment variable (shown in brackets) as it is.\n"
    "Exit status: 0 after a stop that saved; 2 for a wrong flag or value; 1 for a start\n"
    "that failed (said before anything is served) or a stop that could not save.";

// The section of the settings file that holds vard's own flags.
constexpr const char *kSection = "vard";

// The variables through which vard hands the modules their options, and
// reads what it was started with where no flag is given.
constexpr const char kCurveSecretVariable[] = "VARSTORE_RPC_CURVE_SECRET_FILE";
constexpr const char kCurveClientsVariable[] = "VARSTORE_RPC_CURVE_CLIENTS_FILE";
constexpr const char kTraceLevelVariable[] = "VARSTORE_TRACE_LEVEL";
constexpr const char kMaxVariablesVariable[] = "VARSTORE_RPC_MAX_VARIABLES";
constexpr const char kSettingsVariable[] = "VARSTORE_SETTINGS";

// Flags never taken from the settings file: where the settings are, a
// one-time rescue, and the variable file, which is the setting [var] path.
bool settable(const std::string &name) {
  // help and version are listed here because CLI11 keeps them among the app's options: as settings
  // they would end every start with a help or version text.
  return name != "settings" && name != "force" && name != "file" && name != "help" &&
         name != "version";
}

// ipc://PATH or tcp://HOST:PORT (PORT a number or *), as the help says: a
// mistake in one is wrong usage, said before anything starts.
std::string endpoint_error(const std::string &text) {
  const std::string bad = "'" + text + "' is not an endpoint ipc://PATH or tcp://HOST:PORT";
  if (text.rfind("ipc://", 0) == 0) return text.size() > 6 ? std::string() : bad;
  if (text.rfind("tcp://", 0) != 0) return bad;
  const std::size_t colon = text.rfind(':');
  const std::string port = text.substr(colon + 1);
  if (colon <= 6 || port.empty()) return bad;
  if (port == "*") return "";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return bad;
  return "";
}

// Without a value the variable is left untouched, so what the caller exported still holds; with
// one, the flag replaces it.
void set(const char *name, const std::optional<std::string> &value) {
  if (value) setenv(name, value->c_str(), 1);
}

void define_options(CLI::App &app, Options &o) {
  app.set_version_flag("--version", std::string("vard 1.0.0"));
  app.option_defaults()->always_capture_default();

  app.add_option(
         "-f,--file", o.file,
         "Variable file to load and save. Default: the setting [var] path of the "
         "settings file, else data/var.dat below the working folder. A missing file is "
         "a first start; a corrupt one stops vard (see --force). One process at a time holds "
         "a file (lock PATH.lock): a file another process holds stops vard (exit 1)")
      ->type_name("PATH");
  app.add_option("-e,--endpoint", o.endpoint,
                 "ZeroMQ endpoint to serve, ipc://PATH or tcp://HOST:PORT "
                 "[VARSTORE_RPC_ENDPOINT]. Default: ipc://$XDG_RUNTIME_DIR/varstore/rpc, else "
                 "ipc:///tmp/varstore-$UID/rpc (folder made with mode 0700). A tcp endpoint "
                 "on an address other than loopback needs CURVE")
      ->type_name("ENDPOINT")
      ->check(CLI::Validator(endpoint_error, ""));
  app.add_option("--events-endpoint", o.events_endpoint,
                 "ZeroMQ endpoint of the change stream (varctl watch, subscribers) "
                 "[VARSTORE_EVENTS_ENDPOINT]. Default: 'events' in the folder of an ipc "
                 "endpoint; a server on tcp serves the stream only where this is given. Same "
                 "CURVE keys and rules as --endpoint")
      ->type_name("ENDPOINT")
      ->check(CLI::Validator(endpoint_error, ""));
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
                 "Highest level of the library's trace recorded: 1 errors, 2 file problems, "
                 "4 definitions and file operations, 5 value writes, 6 value reads, -1 none "
                 "[VARSTORE_TRACE_LEVEL]. Default for vard: 1 (the library's own: 4)")
      ->type_name("N")
      ->check(CLI::Range(-1, INT_MAX).description(""), "a level from -1 up");
  app.add_option("--settings", o.settings,
                 "Settings file (INI) [VARSTORE_SETTINGS]; a file named here must exist. "
                 "Default: $XDG_CONFIG_HOME/varstore/settings.ini, else "
                 "~/.config/varstore/settings.ini, which may be missing")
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
  app.add_option_function<std::string>(
         "--journal", [&o](const std::string &value) { o.journal = value == "on"; },
         "on: every change of what the variable file keeps is appended to FILE.journal "
         "and synced in groups, so a crash loses no change older than the group "
         "interval; autosaves happen only when the journal asks for a compaction. off: "
         "only saves write")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}));
  app.add_option("--journal-sync-ms", o.journal_sync_ms,
                 "Group interval of the journal in milliseconds. Default: 10")
      ->type_name("MS")
      ->check(CLI::Range(1, 60000));
  app.add_flag("--sync-writes", o.sync_writes,
               "Answer a remote write only once its record is on disk (needs --journal on); "
               "while the disk takes no write, writes of persisted values and definitions are "
               "then refused (-977) even with --keep-writing-without-disk");
  app.add_flag("--keep-writing-without-disk", o.keep_writing_without_disk,
               "While the journal cannot write (or, with --journal off, the last save failed), "
               "take remote writes into memory, where a crash loses them, instead of refusing "
               "writes of persisted values and definitions with 'no space left on device' "
               "(-977); not with --sync-writes, whose writes are answered only once on disk");
  app.add_flag(
      "--force", o.force,
      "Start even on a corrupt variable file: a copy of it is kept beside it "
      "(FILE.corrupt-TIME), and the first save that has changes to write replaces it with what "
      "could be read");
  app.add_option("--umask", o.umask,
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
  app.add_option("--events-budget", o.events_budget_mib,
                 "Memory the change stream may hold for all its subscribers together (their "
                 "state, the snapshots they are sent, their queued messages), in MiB: over it, "
                 "the subscriber holding the most is dropped [VARSTORE_EVENTS_BUDGET_MIB]. "
                 "Default: 64")
      ->type_name("MIB")
      ->check(CLI::Range(1, 1 << 20));
  app.add_option("--max-variables", o.max_variables,
                 "Most variables the store may hold: a create_var call beyond it is refused "
                 "(unavailable); 0 sets no bound [VARSTORE_RPC_MAX_VARIABLES]. Default: " +
                     std::to_string(kDefaultMaxVariables))
      ->type_name("N")
      ->check(CLI::Range(0, 10000000));
  app.add_flag("--tcp-open-to-all-local-users", o.tcp_open_to_local_users,
               "Serve a tcp endpoint (--endpoint or --events-endpoint) on loopback without "
               "CURVE, which lets every user of this machine read and change the variables; "
               "without this flag a tcp endpoint needs CURVE");
  local::add_local_flags(app, o.local);
  http::add_http_flags(app, o.http);
  history::add_history_flags(app, o.history);
#if VARD_WITH_NATS
  nats::add_nats_flags(app, o.nats);
#endif
#if VARD_WITH_REMOTE_WRITE
  remote_write::add_remote_write_flags(app, o.remote_write);
#endif
}

// Fills in what the flags leave to the environment vard was started with,
// vard's own defaults, and what is served.
void take_environment(Options &o) {
  namespace platform = varstore::platform;
  const auto from_environment = [](std::optional<std::string> &option, const char *name) {
    const char *value = platform::environment(name);
    if (!option && value != nullptr) option = value;
  };
  from_environment(o.curve_secret_file, kCurveSecretVariable);
  from_environment(o.curve_clients_file, kCurveClientsVariable);
  // vard's own default, errors only, so that a normal start is quiet.
  if (!o.trace_level && platform::environment(kTraceLevelVariable) == nullptr) {
    o.trace_level = kDefaultTraceLevel;
  }
  if (!o.max_variables && platform::environment(kMaxVariablesVariable) == nullptr) {
    o.max_variables = kDefaultMaxVariables;
  }
  // The endpoint stays unset when the default is served: the module makes
  // the default's private folder only when no endpoint is configured.
  const char *endpoint = platform::configured_endpoint();
  o.served.endpoint = o.endpoint ? *o.endpoint
                      : endpoint ? std::string(endpoint)
                                 : platform::default_endpoint();
  o.served.events_endpoint =
      o.events_endpoint
          ? *o.events_endpoint
          : common::events_endpoint(platform::environment(common::kEventsEndpointVariable),
                                    o.served.endpoint);
  o.served.curve = o.curve_secret_file && !o.curve_secret_file->empty();
}

// The options once the flags that depend on others are filled in; nullopt
// (reported, *exit_code 2) when they do not fit together.
std::optional<Options> finished(Options o, int *exit_code) {
  take_environment(o);
  std::string error;
  bool fit = o.http.listen.empty() || http::checked_listen_address(o.http, &error);
#if VARD_WITH_NATS
  fit = fit && nats::finish_nats_flags(o.nats, &error);
#endif
#if VARD_WITH_REMOTE_WRITE
  fit = fit && remote_write::finish_remote_write_flags(o.remote_write, &error);
#endif
  // Without the journal a write has no record of its own to wait for: the
  // flag would promise what no write keeps.
  if (fit && o.sync_writes && !o.journal) {
    error =
        "--sync-writes needs --journal on: with the journal off a write is on disk only "
        "at the next save";
    fit = false;
  }
  if (!fit) {
    std::cerr << "vard: " << error << " (see vard --help)\n";
    *exit_code = 2;
    return std::nullopt;
  }
  return o;
}

// Parses args (in CLI11's order: last first) into o.  nullopt when they
// were taken; else the exit status, after --help, --version or a bad flag,
// which is reported with `where` in front.
std::optional<int> parse_into(std::vector<std::string> args, Options &o, const std::string &where) {
  // args is taken by value because parse consumes the vector it is given; the caller's copy stays
  // whole for later passes.
  CLI::App app(kDescription, "vard");
  define_options(app, o);
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp &e) {
    // In CLI11 the help and version exceptions derive from ParseError, so they must be caught
    // ahead of it. exit prints the text and returns 0, whereas a bad flag ends in 2.
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << "vard: " << where << e.what() << " (see vard --help)\n";
    return 2;
  }
  return std::nullopt;
}

// A key of [vard] that vard does not take is named: a typing mistake would
// otherwise leave vard on a default in silence.
void warn_of_unused_keys(const SettingsReader &reader, const std::set<std::string> &known,
                         const std::string &where) {
  const auto keys = reader.keys(kSection);
  if (!keys) return;
  for (const std::string &key : *keys) {
    if (known.count(key) == 0) {
      log_warning(where + "unknown key '" + key +
                  "', ignored (the keys are the long names of vard's flags, e.g. autosave; see "
                  "vard --help)");
    } else if (!settable(key)) {
      log_warning(where + "key '" + key + "' is ignored: " +
                  (key == "file" ? "the variable file is the setting [var] path"
                                 : "--" + key + " is taken from the command line only"));
    }
  }
}

// The settings file that the flag or the environment names, if any.
std::optional<std::string> named_settings_file(const Options &o) {
  if (o.settings) return *o.settings;
  if (const char *value = varstore::platform::environment(kSettingsVariable)) return value;
  return std::nullopt;
}

}  // namespace

std::optional<Options> parse_options(int argc, char **argv, int *exit_code) {
  std::vector<std::string> command_line;
  for (int i = argc - 1; i > 0; --i) command_line.emplace_back(argv[i]);
  Options given;
  if (const auto status = parse_into(command_line, given, "")) {
    *exit_code = *status;
    return std::nullopt;
  }

  // A settings file named on the command line must be there: running on the
  // defaults would hide a mistake.  The default one, or the one that
  // VARSTORE_SETTINGS names, may be missing (that is how the settings module
  // begins: it makes the file at the first setting stored).  One that is
  // there but cannot be read would put vard on the defaults (another
  // variable file, perhaps): that ends the start.
  const std::optional<std::string> settings_file = named_settings_file(given);
  if (settings_file) {
    struct stat st {};
    const bool there = lstat(settings_file->c_str(), &st) == 0;
    const int reason = errno;
    if (!there && reason == ENOENT && given.settings) {
      std::cerr << "vard: --settings names a settings file that does not exist: " << *given.settings
                << "; leave the flag out to use the default file, which may be missing (see "
                   "vard --help)\n";
      *exit_code = 2;
      return std::nullopt;
    }
    std::string error;
    if ((there || given.settings) && !check_readable_file(*settings_file, "settings file", error)) {
      log_error(error);
      *exit_code = 1;
      return std::nullopt;
    }
  }
  // The settings module reads the file that this names.
  if (given.settings) setenv(kSettingsVariable, given.settings->c_str(), 1);
  const std::string where =
      "settings file " + settings_file.value_or("(default)") + ", section [" + kSection + "]: ";

  // Flags not on the command line come from the settings file.
  std::vector<std::string> from_settings;
  {
    CLI::App names(kDescription, "vard");
    Options unused;
    define_options(names, unused);
    try {
      std::vector<std::string> args = command_line;  // parse takes them up
      names.parse(args);
    } catch (const CLI::Error &) {
    }
    const SettingsReader reader;
    std::set<std::string> known;
    for (const CLI::Option *option : names.get_options()) {
      for (const std::string &name : option->get_lnames()) {
        known.insert(name);
        if (!settable(name) || option->count() > 0) continue;
        if (auto value = reader.get(kSection, name.c_str())) {
          from_settings.insert(from_settings.begin(), "--" + name + "=" + *value);
        }
      }
    }
    warn_of_unused_keys(reader, known, where);
  }
  if (from_settings.empty()) return finished(std::move(given), exit_code);

  Options checked;
  if (const auto status = parse_into(from_settings, checked, where)) {
    *exit_code = *status;
    return std::nullopt;
  }
  Options merged;
  std::vector<std::string> all = command_line;
  all.insert(all.end(), from_settings.begin(), from_settings.end());
  if (const auto status = parse_into(all, merged, "")) {
    *exit_code = *status;
    return std::nullopt;
  }
  return finished(std::move(merged), exit_code);
}

void apply_environment(const Options &o) {
  set(common::kEndpointVariable, o.endpoint);
  set(common::kEventsEndpointVariable, o.events_endpoint);
  set(common::kLocalEndpointVariable, o.local.endpoint);
  set(kCurveSecretVariable, o.curve_secret_file);
  set(kCurveClientsVariable, o.curve_clients_file);
  set("VARSTORE_TRACE_FILE", o.trace_file);
  if (o.trace_level) setenv(kTraceLevelVariable, std::to_string(*o.trace_level).c_str(), 1);
  if (o.events_budget_mib) {
    setenv("VARSTORE_EVENTS_BUDGET_MIB", std::to_string(*o.events_budget_mib).c_str(), 1);
  }
  if (o.max_variables) {
    setenv(kMaxVariablesVariable, std::to_string(*o.max_variables).c_str(), 1);
  }
  // vard loads its file before it serves: the remote-call module holds
  // requests until the library says the load is done.
  setenv("VARSTORE_RPC_HOLD", "1", 1);
  // The library reads these through the settings module, for this process
  // alone: the settings file stays as it is.
  setenv("VARSTORE_SETTING_VAR_JOURNAL", o.journal ? "on" : "off", 1);
  if (o.journal_sync_ms)
    setenv("VARSTORE_SETTING_VAR_JOURNAL_SYNC_MS", std::to_string(*o.journal_sync_ms).c_str(), 1);
  setenv("VARSTORE_SETTING_VAR_JOURNAL_SYNC_WRITES", o.sync_writes ? "on" : "off", 1);
  // The shared view, handed over on the local endpoint.
  setenv("VARSTORE_SETTING_VAR_VIEW", o.local.view == "off" ? "off" : "on", 1);
  setenv("VARSTORE_SETTING_VAR_KEEP_WRITING_WITHOUT_DISK",
         o.keep_writing_without_disk ? "on" : "off", 1);
}

}  // namespace varstore::vard
