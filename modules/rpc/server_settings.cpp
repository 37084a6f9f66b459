/*
 * Reads the server's settings from the environment and refuses combinations that must not be
 * served. The counts come first, then the endpoint, then the CURVE files, and last the rule that
 * needs both of the latter. The first problem ends the reading with its reason in error, and
 * settings then holds whatever was read before it.
 */
#include "server_settings.hpp"

#include "platform/environment.h"

namespace varstore::rpc {

namespace {

using platform::environment;

// An unset variable is no error and leaves the default in out. The test is for a missing value,
// not for zero, so 0 passes where low is 0, as for VARSTORE_RPC_WORKERS.
bool read_count(const char *name, int low, int high, int &out, std::string &error) {
  const platform::EnvironmentNumber number = platform::environment_number(name, low, high);
  if (number.text == nullptr) return true;
  if (!number.value) {
    error = std::string(name) + " must be a number from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
  }
  out = static_cast<int>(*number.value);
  return true;
}

}  // namespace

bool read_server_settings(ServerSettings &settings, std::string &error) {
  if (!read_count("VARSTORE_RPC_IO_THREADS", 1, kMaxIoThreads, settings.io_threads, error) ||
      !read_count("VARSTORE_RPC_WORKERS", 0, kMaxWorkers, settings.workers, error) ||
      !read_count("VARSTORE_RPC_MAX_CONNECTIONS", 1, 1 << 20, settings.max_connections, error) ||
      !read_count("VARSTORE_RPC_HANDSHAKE_MS", 100, 600000, settings.handshake_ms, error) ||
      !read_count("VARSTORE_RPC_REPLY_BUDGET_MIB", 1, 1 << 20, settings.reply_budget_mib, error) ||
      !read_count("VARSTORE_RPC_MAX_VARIABLES", 0, 1 << 30, settings.max_variables, error)) {
    return false;
  }

  const char *endpoint = platform::configured_endpoint();
  // Tells the caller that the path is the built-in one, whose folder it has to create before the
  // server binds.
  settings.default_endpoint = endpoint == nullptr;
  settings.endpoint = endpoint != nullptr ? std::string(endpoint) : platform::default_endpoint();
  if (!parse_endpoint(settings.endpoint, settings.endpoint_info, error)) return false;

  const char *secret_file = environment("VARSTORE_RPC_CURVE_SECRET_FILE");
  const char *clients_file = environment("VARSTORE_RPC_CURVE_CLIENTS_FILE");
  if (secret_file != nullptr && clients_file == nullptr) {
    error = "VARSTORE_RPC_CURVE_SECRET_FILE is set but VARSTORE_RPC_CURVE_CLIENTS_FILE is not";
    return false;
  }
  if (secret_file == nullptr && clients_file != nullptr) {
    error = "VARSTORE_RPC_CURVE_CLIENTS_FILE is set but VARSTORE_RPC_CURVE_SECRET_FILE is not";
    return false;
  }
  if (secret_file != nullptr) {
    // The keys move into settings only once both files were read, so a non-null settings.curve
    // means a complete set.
    auto keys = std::make_unique<CurveKeys>();
    if (!read_curve_keys(secret_file, clients_file, *keys, error)) return false;
    settings.curve = std::move(keys);
  }

  const EndpointInfo &info = settings.endpoint_info;
  // Loopback tcp and ipc pass without keys; tcp on any other address passes only with them.
  if (info.transport == Transport::kTcp && !info.loopback && !settings.curve) {
    error =
        "a tcp endpoint on an address other than loopback needs CURVE "
        "(VARSTORE_RPC_CURVE_SECRET_FILE and VARSTORE_RPC_CURVE_CLIENTS_FILE)";
    return false;
  }
  return true;
}

}  // namespace varstore::rpc
