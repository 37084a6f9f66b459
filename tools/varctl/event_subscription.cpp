#include "event_subscription.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>

#include "common/endpoint_rule.h"
#include "exit_status.h"
#include "output.h"
#include "platform/environment.h"
#include "platform/output_state.h"

namespace varstore::varctl {

std::string events_endpoint(const Context &context, const StreamOptions &options) {
  if (!options.events_endpoint.empty()) return options.events_endpoint;
  // Without --endpoint, the client library's default, which it takes itself
  // (and then checks that the default folder is this user's own).
  const std::string &rpc = context.connection.endpoint;
  if (rpc.empty()) return {};
  // The local endpoint carries the stream on the same connection.
  if (!common::local_path(rpc).empty()) return rpc;
  // The server's rule: VARSTORE_EVENTS_ENDPOINT first, else beside an ipc
  // rpc endpoint; a server on tcp serves the stream only where told.
  return common::events_endpoint(platform::environment(common::kEventsEndpointVariable), rpc);
}

bool open_stream(Context &context, const StreamOptions &options, varstore::Subscription &sub,
                 varstore::Event &first, int *status) {
  varstore::SubscribeOptions o;
  o.connection.endpoint = events_endpoint(context, options);
  // An rpc endpoint given that the rule finds no stream beside is a tcp
  // server's: the library's default would be another server's stream.
  const bool given = !context.connection.endpoint.empty() || !options.events_endpoint.empty();
  const std::string shown = o.connection.endpoint.empty() && !given
                                ? varstore::default_events_endpoint()
                                : o.connection.endpoint;
  if (shown.empty()) {
    *status = context.usage(
        "no events endpoint: the server's endpoint is not ipc; give --events-endpoint");
    return false;
  }
  const int timeout_ms =
      std::max(1, static_cast<int>(std::lround(context.connection.timeout_seconds * 1000)));
  o.connection.timeout_ms = timeout_ms;
  o.connection.server_public_key = context.connection.server_key;
  o.connection.server_public_key_file = context.connection.server_key_file;
  o.connection.client_secret_key_file = context.connection.client_key_file;
  o.patterns = options.patterns;
  o.deadband = options.deadband;
  o.interval_ms = static_cast<int>(std::lround(options.interval_seconds * 1000));
  o.final_after_quiet = options.final_after_quiet;
  auto opened = varstore::Subscription::open(o);
  if (!opened) {
    *status = context.failure(std::string(varc_open_error()) + " (" + code_text(opened.code) + ")",
                              exit_status_for(opened.code));
    return false;
  }
  sub = std::move(opened.value);
  // The endpoint the library took (by default the local one, when it is
  // there).
  const std::string taken = sub.endpoint().empty() ? shown : sub.endpoint();
  auto got = sub.next(timeout_ms);
  if (!got) {
    const std::string why = sub.error();
    const bool final = got.code == VAR_ERR_PARAM || got.code == VARC_ERR_NOT_PRIVATE;
    *status = context.failure(
        "subscribe at " + taken + ": " +
            (final ? why : "no answer in time" + (why.empty() ? "" : ": " + why)) +
            (got.code == VARC_ERR_NOT_PRIVATE ? " (" + code_text(got.code) + ")" : ""),
        got.code == VAR_ERR_PARAM ? kExitUsage : kExitUnreachable);
    return false;
  }
  first = std::move(got.value);
  return true;
}

std::string event_time(std::int64_t time_ns) {
  // 0: a value loaded at the start and not written since; now would be a
  // made-up time.
  if (time_ns <= 0) return "(time unknown)";
  const std::time_t seconds = static_cast<std::time_t>(time_ns / 1'000'000'000);
  const int millis = static_cast<int>((time_ns / 1'000'000) % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", millis);
  return text;
}

}  // namespace varstore::varctl

namespace varstore::varctl {

varstore::Result<varstore::Event> next_while_read(varstore::Subscription &sub, int timeout_ms) {
  // A quiet store sends only heartbeats, which print nothing: look at the
  // output between short waits, so that `watch | head -2` ends.
  constexpr int kStepMs = 500;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (platform::output_closed(STDOUT_FILENO)) platform::end_as_broken_pipe();
    int step = kStepMs;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      step = static_cast<int>(std::clamp<long long>(left, 0, kStepMs));
    }
    auto got = sub.next(step);
    if (got.code != VARC_ERR_TIMEOUT || (timeout_ms >= 0 && Clock::now() >= deadline)) return got;
  }
}

nlohmann::json event_time_json(std::int64_t time_ns) {
  if (time_ns <= 0) return nullptr;
  return event_time(time_ns);
}

}  // namespace varstore::varctl
