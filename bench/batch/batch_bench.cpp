// batch_bench ENDPOINT NAME SECONDS WINDOW...: get_var rate of one client,
// one call at a time (the baseline, measured in the same run) and in
// batches of 64 calls with each window given; one line per way.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "varstore/client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDepth = 64;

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

double batched(varc_client *client, const char *name, double seconds, int window) {
  varc_batch *batch = varc_batch_new();
  for (int i = 0; i < kDepth; ++i) varc_batch_get_var(batch, name);
  long calls = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    if (varc_run_batch(client, batch, window) != VAR_OK ||
        varc_batch_result(batch, kDepth - 1) != VAR_OK) {
      std::fprintf(stderr, "batch_bench: window %d: %s\n", window, varc_last_error(client));
      varc_batch_free(batch);
      return 0;
    }
    calls += kDepth;
  }
  varc_batch_free(batch);
  return calls / seconds_since(start);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: batch_bench ENDPOINT NAME SECONDS WINDOW...\n");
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
    const double rate = batched(client, argv[2], seconds, window);
    const std::string label = "batch of 64, window " + std::to_string(window);
    std::printf("%-28s %10.0f calls/s  %5.1fx\n", label.c_str(), rate, base > 0 ? rate / base : 0);
  }
  std::fflush(stdout);
  varc_close(client);
  return 0;
}
