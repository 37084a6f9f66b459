#include "platform/clock.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>

namespace varstore::platform {

int64_t wall_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string local_time_text(int64_t ns) {
  if (ns <= 0) ns = wall_clock_ns();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  const int millis = static_cast<int>((ns / 1000000) % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", millis);
  return text;
}

uint64_t fresh_run_id() {
  // The random device alone would do on Linux; the time, the process and a
  // counter are mixed in so that two runs never share an id even where it
  // is weak.
  static std::atomic<uint64_t> counter{0};
  std::random_device device;
  uint64_t id = (static_cast<uint64_t>(device()) << 32) ^ device();
  id ^= static_cast<uint64_t>(wall_clock_ns()) * 0x9E3779B97F4A7C15ull;
  id ^= (static_cast<uint64_t>(getpid()) << 17) + counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull;
  return id != 0 ? id : 1;
}

}  // namespace varstore::platform
