// vard's command line, and the environment it hands to the modules.
#ifndef VARSTORE_VARD_OPTIONS_H
#define VARSTORE_VARD_OPTIONS_H

#include <optional>
#include <string>

#include "http/http_options.h"
#include "local/local_flags.h"
#if VARD_WITH_NATS
#include "nats_flags.h"
#endif

namespace varstore::vard {

// The most variables remote create_var calls may fill the store with unless
// told otherwise: room for a store of a million variables twice over, while a
// client that creates variables with the longest names, descriptions and
// values (about 1 KiB each in vard) stops at some 2 GiB.
inline constexpr int kDefaultMaxVariables = 2097152;
// The trace level vard asks for when neither the flag, the settings file nor
// VARSTORE_TRACE_LEVEL gives one: errors only.
inline constexpr int kDefaultTraceLevel = 1;

struct Options {
  std::optional<std::string> file;  // the variable file; else the setting or the default
  std::optional<std::string> endpoint;
  std::optional<std::string> events_endpoint;
  std::optional<std::string> trace_file;
  std::optional<int> trace_level;
  std::optional<std::string> settings;
  std::optional<std::string> curve_secret_file;
  std::optional<std::string> curve_clients_file;
  double autosave_seconds = 5.0;
  bool journal = true;                     // [var] journal for this process
  std::optional<int> journal_sync_ms;      // [var] journal_sync_ms
  bool sync_writes = false;                // [var] journal_sync_writes
  bool keep_writing_without_disk = false;  // [var] keep_writing_without_disk
  bool force = false;
  std::string umask = "077";             // octal; files 0600, folders 0700
  std::optional<int> events_budget_mib;  // else the module's default unless set in the environment
  std::optional<int> max_variables;      // else kDefaultMaxVariables unless set in the environment
  bool tcp_open_to_local_users = false;  // tcp without CURVE
  http::HttpOptions http;                // the web face
  local::LocalFlags local;               // the local endpoint
#if VARD_WITH_NATS
  nats::NatsFlags nats;  // the fleet bridge
#endif
};

// Parses the command line, then takes each flag that it does not give from
// section [vard] of the settings file (read through the settings module):
// the command line wins.  Returns nullopt when vard should exit at once
// with *exit_code (after --help, --version, a bad flag or value, or a named
// settings file that cannot be read, each reported).
std::optional<Options> parse_options(int argc, char **argv, int *exit_code);

// Puts every given flag into the environment variable that its module
// reads, with vard's own trace level when none is given, and asks the
// remote-call module to hold requests until the load.  Must run before
// anything loads a module or starts a thread.
void apply_environment(const Options &options);

}  // namespace varstore::vard

#endif
