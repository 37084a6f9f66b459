#include "trace_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace trace {
namespace {

// A whole decimal number within [low, high], or nothing.
std::optional<long long> parse_number(const char *text, long long low, long long high) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  errno = 0;
  char *end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

std::string quoted(const char *text) {
  return std::string("\"") + text + "\"";
}

template <typename T>
void read_number(const char *name, long long low, long long high, T &into,
                 std::vector<std::string> &complaints) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  if (auto value = parse_number(text, low, high)) {
    into = static_cast<T>(*value);
  } else {
    complaints.push_back(std::string(name) + "=" + quoted(text) + " is not a number from " +
                         std::to_string(low) + " to " + std::to_string(high) + "; using " +
                         std::to_string(into));
  }
}

}  // namespace

TraceConfig read_trace_config(std::vector<std::string> &complaints) {
  TraceConfig config;
  read_number("VARSTORE_TRACE_LEVEL", -1, INT_MAX, config.level, complaints);
  read_number("VARSTORE_TRACE_MAX_SIZE", 1, LLONG_MAX, config.max_size, complaints);
  read_number("VARSTORE_TRACE_MAX_FILES", 0, static_cast<long long>(kMaxFilesLimit),
              config.max_files, complaints);
  const char *file = std::getenv("VARSTORE_TRACE_FILE");
  if (file != nullptr && std::string(file) != "-") config.file = file;
  return config;
}

}  // namespace trace
