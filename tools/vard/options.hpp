// vard's command line, and the environment it hands to the modules.
#pragma once

#include <optional>
#include <string>

namespace vard {

inline constexpr int kDefaultMaxVariables = 10000;

struct Options {
  std::optional<std::string> file;  // the variable file; else the setting or the default
  std::optional<std::string> endpoint;
  std::optional<std::string> trace_file;
  std::optional<int> trace_level;
  std::optional<std::string> settings;
  std::optional<std::string> curve_secret_file;
  std::optional<std::string> curve_clients_file;
  double autosave_seconds = 5.0;
  bool force = false;
  unsigned umask = 077;                  // files 0600, folders 0700
  std::optional<int> max_variables;      // else kDefaultMaxVariables unless set in the environment
  bool tcp_open_to_local_users = false;  // tcp without CURVE
};

// Parses the command line.  Returns nullopt when vard should exit at once
// with *exit_code (after --help, --version or a bad flag, which it reports).
std::optional<Options> parse_options(int argc, char **argv, int *exit_code);

// Puts every given flag into the environment variable that its module
// reads.  Must run before anything loads a module or starts a thread.
void apply_environment(const Options &options);

}  // namespace vard
