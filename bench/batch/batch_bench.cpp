// batch_bench ENDPOINT NAME SECONDS WINDOW...: get_var rate of one client,
// one call at a time (the baseline, measured in the same run), in batches
// of 64 calls with each window given (the next batch goes when the last
// reply came), and as a stream with the last window given: a batch of 4096
// calls, which varc_run_batch sends keeping that many in flight.  One line
// per way.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "varstore/client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDepth = 64;
constexpr int kStreamCalls = 4096;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls per second; 0 after a failure.
double one_at_a_time(varc_client *client, const char *name, double seconds) {
  char buf[VAR_TEXT_SIZE];
  long calls = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    for (int i = 0; i < kDepth; ++i) {
      if (varc_get_var(client, name, buf) != VAR_OK) return 0;
    }
    calls += kDepth;
  }
  return calls / seconds_since(start);
}

// Calls per second of batches of `depth` calls run with `window`; 0 after
// a failure.
double batched(varc_client *client, const char *name, double seconds, int window, int depth) {
  varc_batch *batch = varc_batch_new();
  for (int i = 0; i < depth; ++i) varc_batch_get_var(batch, name);
  long calls = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    if (varc_run_batch(client, batch, window) != VAR_OK ||
        varc_batch_result(batch, depth - 1) != VAR_OK) {
      std::fprintf(stderr, "batch_bench: window %d: %s\n", window, varc_last_error(client));
      varc_batch_free(batch);
      return 0;
    }
    calls += depth;
  }
  varc_batch_free(batch);
  return calls / seconds_since(start);
}

void print_rate(const std::string &label, double rate, double base) {
  std::printf("%-28s %10.0f calls/s  %5.1fx\n", label.c_str(), rate, base > 0 ? rate / base : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  bool usable = argc >= 5 && std::atof(argv[3]) > 0;
  for (int i = 4; i < argc; ++i) usable &= std::atoi(argv[i]) >= 1 && std::atoi(argv[i]) <= 1024;
  if (!usable) {
    std::fprintf(
        stderr,
        "usage: batch_bench ENDPOINT NAME SECONDS WINDOW... (SECONDS > 0, WINDOW 1 to 1024)\n");
    return 2;
  }
  varc_options options{};
  options.endpoint = argv[1];
  options.timeout_ms = 5000;
  varc_client *client = nullptr;
  if (varc_open(&options, &client) != VAR_OK) {
    std::fprintf(stderr, "batch_bench: %s\n", varc_open_error());
    return 1;
  }
  const double seconds = std::atof(argv[3]);
  const double base = one_at_a_time(client, argv[2], seconds);
  std::printf("%-28s %10.0f calls/s\n", "one at a time", base);
  for (int i = 4; i < argc; ++i) {
    const int window = std::atoi(argv[i]);
    print_rate("batch of 64, window " + std::to_string(window),
               batched(client, argv[2], seconds, window, kDepth), base);
  }
  const int window = std::atoi(argv[argc - 1]);
  print_rate("stream, window " + std::to_string(window),
             batched(client, argv[2], seconds, window, kStreamCalls), base);
  std::fflush(stdout);
  varc_close(client);
  return 0;
}
