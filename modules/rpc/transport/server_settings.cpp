/*
 * Turns environment variables into checked server settings, giving up at the first bad one with
 * its reason in `error`. The numbers come first, then the rpc endpoint, then the CURVE keys, and
 * the change stream last. That order matters: the events endpoint is derived from the rpc
 * endpoint, and the loopback rule for both looks at whether keys were loaded.
 */
#include "transport/server_settings.h"

#include "common/endpoint_rule.h"
#include "platform/environment.h"

namespace varstore::rpc {

namespace {

using varstore::platform::environment;

bool read_count(const char *name, int low, int high, int &out, std::string &error) {
  const varstore::platform::EnvironmentNumber number =
      varstore::platform::environment_number(name, low, high);
  // An unset variable is a success that leaves `out` alone, so the default already in it stands.
  if (number.text == nullptr) return true;
  if (!number.value) {
    error = std::string(name) + " must be a number from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
  }
  out = static_cast<int>(*number.value);
  return true;
}

// Depends on settings.curve, so call it only after the keys have been read; before that, every tcp
// endpoint off loopback would be refused.
bool tcp_needs_curve(const EndpointInfo &info, const ServerSettings &settings) {
  return info.transport == Transport::kTcp && !info.loopback && !settings.curve;
}

// The stream is served beside the procedures, where the rule of
// common/endpoint_rule.h puts it for every subscriber too.
bool read_events_settings(ServerSettings &settings, std::string &error) {
  if (!read_stream_settings(settings.events, error)) return false;
  settings.events_endpoint =
      common::events_endpoint(environment(common::kEventsEndpointVariable), settings.endpoint);
  // No events endpoint is a valid outcome: the stream is not served, and the checks below have
  // nothing to look at.
  if (settings.events_endpoint.empty()) return true;
  if (!parse_endpoint(settings.events_endpoint, settings.events_endpoint_info, error)) {
    error = "VARSTORE_EVENTS_ENDPOINT: " + error;
    return false;
  }
  if (settings.events_endpoint == settings.endpoint) {
    error = "VARSTORE_EVENTS_ENDPOINT must differ from the rpc endpoint";
    return false;
  }
  if (tcp_needs_curve(settings.events_endpoint_info, settings)) {
    error =
        "a tcp events endpoint on an address other than loopback needs CURVE "
        "(VARSTORE_RPC_CURVE_SECRET_FILE and VARSTORE_RPC_CURVE_CLIENTS_FILE)";
    return false;
  }
  return true;
}

}  // namespace

bool read_stream_settings(StreamSettings &events, std::string &error) {
  // Read into a local because the variable counts MiB while the settings hold bytes.
  int budget_mib = kDefaultEventsBudgetMiB;
  // The chain stops at the first bad value: fields before it are already overwritten, those after
  // it keep their defaults.
  if (!read_count("VARSTORE_EVENTS_DROP_MS", 100, 3'600'000, events.drop_after_ms, error) ||
      !read_count("VARSTORE_EVENTS_MAX_SUBSCRIBERS", 1, 4096, events.max_subscribers, error) ||
      !read_count("VARSTORE_EVENTS_MAX_PER_PEER", 1, 4096, events.max_per_peer, error) ||
      !read_count("VARSTORE_EVENTS_SPIN_US", 0, 1'000'000, events.spin_us, error) ||
      !read_count("VARSTORE_EVENTS_BUDGET_MIB", 1, 1 << 20, budget_mib, error)) {
    return false;
  }
  // Widened before the shift, since the product can exceed an int: the default 64 gives 67,108,864
  // bytes, but the upper bound of 1 << 20 MiB gives 2^40.
  events.budget_bytes = static_cast<std::size_t>(budget_mib) << 20;
  return true;
}

bool read_server_settings(ServerSettings &settings, std::string &error) {
  if (!read_count("VARSTORE_RPC_IO_THREADS", 1, kMaxIoThreads, settings.io_threads, error) ||
      !read_count("VARSTORE_RPC_WORKERS", 0, kMaxWorkers, settings.workers, error) ||
      !read_count(common::kMaxConnectionsVariable, 1, common::kMaxConnectionsHigh,
                  settings.max_connections, error) ||
      !read_count(common::kHandshakeMsVariable, common::kHandshakeMsLow, common::kHandshakeMsHigh,
                  settings.handshake_ms, error) ||
      !read_count(common::kReplyBudgetVariable, 1, common::kReplyBudgetHigh,
                  settings.reply_budget_mib, error) ||
      !read_count("VARSTORE_RPC_MAX_VARIABLES", 0, 1 << 30, settings.max_variables, error)) {
    return false;
  }

  const char *endpoint = varstore::platform::configured_endpoint();
  settings.default_endpoint = endpoint == nullptr;
  settings.endpoint =
      endpoint != nullptr ? std::string(endpoint) : varstore::platform::default_endpoint();
  if (!parse_endpoint(settings.endpoint, settings.endpoint_info, error)) return false;

  const char *secret_file = environment("VARSTORE_RPC_CURVE_SECRET_FILE");
  const char *clients_file = environment("VARSTORE_RPC_CURVE_CLIENTS_FILE");
  // The two files go together: one alone is an error, so a half-finished setup does not start
  // without CURVE.
  if (secret_file != nullptr && clients_file == nullptr) {
    error = "VARSTORE_RPC_CURVE_SECRET_FILE is set but VARSTORE_RPC_CURVE_CLIENTS_FILE is not";
    return false;
  }
  if (secret_file == nullptr && clients_file != nullptr) {
    error = "VARSTORE_RPC_CURVE_CLIENTS_FILE is set but VARSTORE_RPC_CURVE_SECRET_FILE is not";
    return false;
  }
  if (secret_file != nullptr) {
    // Filled apart and moved in only on success, so a failed read leaves settings.curve null,
    // which elsewhere means that CURVE is not configured.
    auto keys = std::make_unique<CurveKeys>();
    if (!read_curve_keys(secret_file, clients_file, *keys, error)) return false;
    settings.curve = std::move(keys);
  }

  const EndpointInfo &info = settings.endpoint_info;
  if (tcp_needs_curve(info, settings)) {
    error =
        "a tcp endpoint on an address other than loopback needs CURVE "
        "(VARSTORE_RPC_CURVE_SECRET_FILE and VARSTORE_RPC_CURVE_CLIENTS_FILE)";
    return false;
  }
  return read_events_settings(settings, error);
}

}  // namespace varstore::rpc
