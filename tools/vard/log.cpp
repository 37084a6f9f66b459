#include "log.hpp"

#include <cstdio>

namespace vard {

namespace {
void write_line(const char *prefix, const std::string &message) {
  std::fprintf(stderr, "vard: %s%s\n", prefix, message.c_str());
  std::fflush(stderr);
}
}  // namespace

void log_info(const std::string &message) {
  write_line("", message);
}
void log_error(const std::string &message) {
  write_line("error: ", message);
}

}  // namespace vard
