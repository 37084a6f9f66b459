// vard's configuration, read once: the command line, else section [vard] of
// the settings file, else the environment vard was started with, else the
// defaults.  The parts of vard read these options; the environment is only
// how vard hands the modules their part (apply_environment), never read back.
#ifndef VARSTORE_VARD_OPTIONS_H
#define VARSTORE_VARD_OPTIONS_H

#include <optional>
#include <string>

#include "history/history_options.h"
#include "http/http_options.h"
#include "local/local_flags.h"
#if VARD_WITH_NATS
#include "nats_flags.h"
#endif
#if VARD_WITH_REMOTE_WRITE
#include "remote_write_flags.h"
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

// What vard serves, worked out from the options (the rules of
// common/endpoint_rule.h), for the parts of vard that check or name it.
struct Served {
  std::string endpoint;         // the remote-call endpoint
  std::string events_endpoint;  // the change stream's; "" when none is served
  bool curve = false;           // a CURVE secret key is given: both are served under CURVE
};

struct Options {
  std::optional<std::string> file;  // the variable file; else the setting or the default
  std::optional<std::string> endpoint;
  std::optional<std::string> events_endpoint;
  std::optional<std::string> trace_file;
  std::optional<int> trace_level;  // the flag, else vard's default unless the environment gives one
  std::optional<std::string> settings;
  std::optional<std::string> curve_secret_file;   // the flag, else the environment's
  std::optional<std::string> curve_clients_file;  // the flag, else the environment's
  double autosave_seconds = 5.0;
  bool journal = true;                     // [var] journal for this process
  std::optional<int> journal_sync_ms;      // [var] journal_sync_ms
  bool sync_writes = false;                // [var] journal_sync_writes
  bool keep_writing_without_disk = false;  // [var] keep_writing_without_disk
  bool force = false;
  std::string umask = "077";             // octal; files 0600, folders 0700
  std::optional<int> events_budget_mib;  // else the module's default unless set in the environment
  std::optional<int>
      max_variables;  // the flag, else kDefaultMaxVariables unless set in the environment
  bool tcp_open_to_local_users = false;  // tcp without CURVE
  http::HttpOptions http;                // the web face
  local::LocalFlags local;               // the local endpoint
  history::HistoryOptions history;       // the archive
#if VARD_WITH_NATS
  nats::NatsFlags nats;  // the fleet bridge
#endif
#if VARD_WITH_REMOTE_WRITE
  remote_write::RemoteWriteFlags remote_write;  // the remote-write sink
#endif
  Served served;  // filled in by parse_options
};

// Parses the command line, then takes each flag that it does not give from
// section [vard] of the settings file (read through the settings module):
// the command line wins.  Returns nullopt when vard should exit at once
// with *exit_code (after --help, --version, a bad flag or value, or a named
// settings file that cannot be read, each reported).
std::optional<Options> parse_options(int argc, char **argv, int *exit_code);

// Puts every option that a module takes into the environment variable that
// the module reads, and asks the remote-call module to hold requests until
// the load.  Must run before anything loads a module or starts a thread.
void apply_environment(const Options &options);

}  // namespace varstore::vard

#endif
