#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace varstore::vard {

namespace {

// Local time to the millisecond, as the trace module stamps its records.
std::string time_stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(millis));
  return text;
}

void write_line(const char *level, const std::string &message) {
  std::fprintf(stderr, "%s vard: %s: %s\n", time_stamp().c_str(), level, message.c_str());
  std::fflush(stderr);
}

}  // namespace

void log_info(const std::string &message) {
  write_line("info", message);
}
void log_warning(const std::string &message) {
  write_line("warning", message);
}
void log_error(const std::string &message) {
  write_line("error", message);
}

}  // namespace varstore::vard
