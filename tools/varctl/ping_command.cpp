// ping: whether a server answers at the endpoint, waiting for one that is
// still starting (a script's "wait until vard serves" without a sleep).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

#include "context.h"
#include "exit_status.h"
#include "number_checks.h"
#include "output.h"

namespace varstore::varctl {

namespace {

using Clock = std::chrono::steady_clock;

// Between two tries: short against a start-up of a fraction of a second,
// long enough not to spin.
constexpr auto kPause = std::chrono::milliseconds(50);

struct PingArgs {
  double timeout = 0;  // seconds; 0: one try
  bool json = false;
};

std::string seconds_text(double seconds) {
  std::ostringstream out;
  out.precision(3);
  out << std::fixed << seconds;
  return out.str();
}

int ping(Context &context, const PingArgs &a) {
  varstore::ClientOptions options = context.client_options();
  std::string endpoint = options.endpoint.empty() ? varstore::default_endpoint() : options.endpoint;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.timeout));
  const int answer_ms = options.timeout_ms;
  int code = VAR_OK;
  std::string why;
  for (;;) {
    // Each try gets the answer timeout, cut to what is left of the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    options.timeout_ms =
        std::max(1, a.timeout > 0 ? std::min<int>(answer_ms, left.count()) : answer_ms);
    auto client = varstore::Client::open(options);
    code = client.code;
    // The endpoint the client took (the local one, by the default rule).
    if (client && !client.value.endpoint().empty()) endpoint = client.value.endpoint();
    if (client) {
      // Any answer is one, also that the server has no such procedure.
      code = client.value.get_status().code;
      if (code == VARC_ERR_NO_PROCEDURE) code = VAR_OK;
    }
    why = client.value.last_error();
    if (exit_status_for(code) != kExitUnreachable) break;
    if (Clock::now() + kPause >= deadline) break;
    std::this_thread::sleep_for(kPause);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (exit_status_for(code) == kExitOk) {
    if (a.json) {
      print_json({{"endpoint", endpoint}, {"answered", true}, {"seconds", took}});
    } else {
      std::cout << endpoint << " answers (after " << seconds_text(took) << " s)\n" << std::flush;
    }
    return kExitOk;
  }
  std::ostringstream waited;
  if (a.timeout > 0) waited << "no answer within " << a.timeout << " s: ";
  return context.failure(
      "ping " + endpoint + ": " + waited.str() + code_text(code) + (why.empty() ? "" : ": " + why),
      exit_status_for(code));
}

}  // namespace

void add_ping_command(CLI::App &app, Context &context) {
  auto args = std::make_shared<PingArgs>();
  CLI::App *p = app.add_subcommand(
      "ping",
      "Check that the server answers; with --timeout, wait up to SECONDS for one that is "
      "starting (exit 0 once it answers, 3 when it did not in time)");
  p->footer(
      "Examples:\n"
      "  varctl ping\n"
      "  vard & varctl ping --timeout 10 && varctl list");
  p->add_option("--timeout", args->timeout,
                "Try again until the server answers or SECONDS have passed. Default: 0, one try "
                "with the answer timeout (varctl --timeout)")
      ->type_name("SECONDS")
      ->check(seconds_check(true));
  p->add_flag("--json", args->json,
              "Print {\"endpoint\", \"answered\", \"seconds\"} (failures too, on standard error)");
  p->callback(
      [&context, args] { context.action = [&context, args] { return ping(context, *args); }; });
}

}  // namespace varstore::varctl
