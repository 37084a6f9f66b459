// status: how the server's store reaches the disk (get_status).
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <set>

#include "context.h"
#include "exit_status.h"

namespace varstore::varctl {

namespace {

// Keys whose values are texts; the others are numbers.
const std::set<std::string> kTextKeys = {
    "file",       "journal", "journal_error", "save",
    "save_error", "disk",    "damaged_copy",  "recovered_from_damage"};
// Keys whose values are times, seconds since the epoch (0: never).
const std::set<std::string> kTimeKeys = {"journal_last_sync", "last_save"};

// Shows whole seconds only: 1700000000.5 gives 2023-11-14 22:13:20 UTC. A text that strtod cannot
// read counts as 0 and so gives never.
std::string time_text(const std::string &seconds) {
  const double value = std::strtod(seconds.c_str(), nullptr);
  if (value <= 0) return "never";
  const std::time_t whole = static_cast<std::time_t>(value);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

int status(Context &context, bool json) {
  int exit_status = kExitOk;
  varstore::Client *client = context.client(&exit_status);
  if (client == nullptr) return exit_status;
  const auto got = client->get_status();
  if (!got) return context.fail("get_status", got.code);
  if (json) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto &[key, value] : got.value) {
      // Tested before the number parse, so that a file named 12 stays the string "12".
      if (kTextKeys.count(key) != 0) {
        out[key] = value;
        continue;
      }
      char *end = nullptr;
      const double number = std::strtod(value.c_str(), &end);
      // The whole text must be a finite number. An empty text or 12 kB stays a string, and so do
      // inf and nan, which JSON cannot write.
      if (end != value.c_str() && *end == '\0' && std::isfinite(number)) {
        // Below 9e15, which is under 2^53, a double holds each whole number exactly and the cast
        // fits a long long, so 12 prints as 12 and not as 12.0.
        if (number == std::floor(number) && std::fabs(number) < 9e15) {
          out[key] = static_cast<long long>(number);
        } else {
          out[key] = number;
        }
      } else {
        out[key] = value;  // a key of a newer server
      }
    }
    print_json(out);
    return kExitOk;
  }
  std::size_t width = 0;
  // The longest key sets the width, so width + 2 - key.size() below is at least 2 and cannot wrap.
  for (const auto &item : got.value) width = std::max(width, item.first.size());
  for (const auto &[key, value] : got.value) {
    std::string shown = value;
    // A plain 0 reads just never, without the seconds in brackets.
    if (kTimeKeys.count(key) != 0)
      shown = time_text(value) + (value != "0" ? " (" + value + ")" : "");
    std::cout << key << ':' << std::string(width + 2 - key.size(), ' ') << shown << '\n';
  }
  std::cout.flush();
  return kExitOk;
}

}  // namespace

void add_status_command(CLI::App &app, Context &context) {
  // Shared so that the flag outlives this function: CLI11 writes to *json while parsing, and the
  // callback and the action it stores each hold a copy of the pointer.
  auto json = std::make_shared<bool>(false);
  CLI::App *s = app.add_subcommand(
      "status",
      "Print how the server's store reaches the disk: the file, the journal, the last "
      "save, the disk state, a recovery from damage, processes refused the file");
  s->footer(
      "Example:\n"
      "  varctl status\n"
      "One line 'key: value' for each figure (docs/tools.md says what each means); times as UTC\n"
      "with the seconds since the epoch beside them.  disk says 'failing, writes refused' while\n"
      "remote writes of persisted values and definitions are refused (no space left on device).");
  s->add_flag("--json", *json, "Print one JSON object (failures too, on standard error)");
  // Parsing only stores the action; the server is asked when context.action is called.
  s->callback(
      [&context, json] { context.action = [&context, json] { return status(context, *json); }; });
}

}  // namespace varstore::varctl
