/*
 * Follows one variable on the change stream and tries the server's flip when the stream suggests
 * that it can succeed. Each event updates the remembered value and whether the snapshot is
 * complete; together they decide between failing, trying the flip and waiting for the next event.
 * The stream is a hint and the wait_int_var call decides, so a value that is out of date costs one
 * refused call and another wait.
 */
#include "wait_command.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include "event_subscription.h"
#include "exit_status.h"
#include "output.h"

namespace varstore::varctl {

namespace {

// The whole text must be one number: "7" holds 7, while "7 " and "" do not. Comparing in 64 bits
// keeps 4294967303 from passing for 7.
bool holds(const std::string &value, std::int32_t expected) {
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(value.c_str(), &end, 10);
  return errno == 0 && end != value.c_str() && *end == '\0' && v == expected;
}

std::string seconds_text(double seconds) {
  // Stream formatting drops trailing zeros: 1.0 gives "1", where std::to_string would give
  // "1.000000".
  std::ostringstream out;
  out << seconds;
  return out.str();
}

}  // namespace

int wait_on_events(Context &context, const WaitTarget &target, std::int32_t expected,
                   double timeout_seconds, const std::string &events_endpoint) {
  int status = kExitOk;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  StreamOptions options;
  options.events_endpoint = events_endpoint;
  // A pattern can name a variable but not an id, so waiting by id leaves the patterns empty and
  // picks out its events in the loop.
  if (!target.by_id) options.patterns.push_back(target.name);
  using Clock = std::chrono::steady_clock;
  // Taken before the stream opens, so connecting counts against the limit.
  const auto start = Clock::now();
  varstore::Subscription sub;
  varstore::Event e;
  if (!open_stream(context, options, sub, e, &status)) return status;

  std::optional<std::string> value;  // what the variable holds, as far as the stream told
  bool synced = false;
  for (;;) {
    const bool ours = target.by_id ? e.id == target.id : e.name == target.name;
    if (e.kind == VARC_EVENT_RESYNC || e.kind == VARC_EVENT_STOPPED || e.kind == VARC_EVENT_CLEAR) {
      // What was known no longer counts. With synced false as well, neither test below fires until
      // a new snapshot is complete, so a restart is not mistaken for a missing variable.
      value.reset();
      synced = false;
    } else if (e.kind == VARC_EVENT_SYNCED) {
      synced = true;
    } else if (ours && (e.kind == VARC_EVENT_CURRENT || e.is_change())) {
      value = e.value;
    } else if (!ours && target.by_id == false && e.kind == VARC_EVENT_DEFINE) {
      value.reset();  // renamed away
    }
    if (synced && !value) {
      return context.fail((target.by_id ? "waitd_int_var " : "wait_int_var ") + target.text(),
                          VAR_ERR_NOT_FOUND);
    }
    if (synced && value && holds(*value, expected)) {
      const auto done = target.by_id ? client->waitd_int_var(target.id, expected)
                                     : client->wait_int_var(target.name, expected);
      if (done) return kExitOk;
      // Another caller flipped it first: wait for the next change.
      if (done.code != VAR_ERR_WAIT) {
        return context.fail((target.by_id ? "waitd_int_var " : "wait_int_var ") + target.text() +
                                " " + std::to_string(expected),
                            done.code);
      }
    }
    int wait_ms = -1;
    if (timeout_seconds > 0) {
      const double left =
          timeout_seconds - std::chrono::duration<double>(Clock::now() - start).count();
      // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0; once the time is up,
      // 0 still takes an event that is already there.
      wait_ms = left > 0 ? static_cast<int>(std::ceil(left * 1000)) : 0;
    }
    auto got = sub.next(wait_ms);
    if (got.code == VARC_ERR_TIMEOUT) {
      return context.failure("gave up after " + seconds_text(timeout_seconds) +
                                 " s: " + target.text() + " is " +
                                 (value ? escape_control(*value) : std::string("unknown")) +
                                 ", not " + std::to_string(expected),
                             kExitProcedureError);
    }
    if (!got) return context.failure(sub.error(), kExitUsage);
    e = std::move(got.value);
  }
}

}  // namespace varstore::varctl
