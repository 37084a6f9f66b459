/*
 * Sends each message through write_line, which puts out the whole line in one fprintf call, so
 * that lines from several threads do not mix, and flushes it before the caller goes on.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace varstore::vard {

namespace {

void write_line(const char *level, const std::string &message) {
  std::fprintf(stderr, "%s vard: %s: %s\n", varstore::platform::local_time_text().c_str(), level,
               message.c_str());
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
