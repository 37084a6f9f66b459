/*
 * Fills a TraceConfig from the environment, starting from its defaults: the numbers pass through
 * read_number, which replaces a default only with a value in range, while the file name is taken
 * unchecked.
 */
#include "trace_config.h"

#include <climits>

#include "platform/environment.h"

namespace varstore::trace {
namespace {

std::string quoted(const char *text) {
  return std::string("\"") + text + "\"";
}

// On entry, into must hold the default, since a complaint quotes it as the value in use. The cast
// needs low and high to fit T, as -1 and INT_MAX do for the int level.
template <typename T>
void read_number(const char *name, long long low, long long high, T &into,
                 std::vector<std::string> &complaints) {
  const auto number = varstore::platform::environment_number(name, low, high);
  if (number.text == nullptr) return;
  if (number.value) {
    into = static_cast<T>(*number.value);
  } else {
    complaints.push_back(std::string(name) + "=" + quoted(number.text) + " is not a number from " +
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
  const char *file = varstore::platform::environment("VARSTORE_TRACE_FILE");
  // "-" leaves the name empty, as an unset variable does, so no file called "-" is made.
  if (file != nullptr && std::string(file) != "-") config.file = file;
  return config;
}

}  // namespace varstore::trace
