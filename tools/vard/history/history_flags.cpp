/*
 * Declares the archive's command-line flags and turns their text into HistoryOptions. Defaults are
 * written first, and each flag that is given overwrites its own field through a callback.
 * Validators parse the same text beforehand, so a bad value is reported as a usage error and does
 * not reach the callbacks.
 */
#include "history_flags.h"

#include "common/duration_text.h"

namespace varstore::vard::history {

// The callbacks keep a reference to `options` and run during parsing, so it must outlive the
// parse. Flags that are not given leave the values set here.
void add_history_flags(CLI::App &app, HistoryOptions &options) {
  options.retention.max_age_seconds = kDefaultMaxAgeSeconds;
  // MiB become bytes by a shift of 20: 1024 gives 1073741824.
  options.retention.max_bytes = kDefaultMaxMiB << 20;
  app.add_option_function<std::string>(
         "--history", [&options](const std::string &value) { options.on = value == "on"; },
         "on: every change of the store is archived in FILE.history beside the variable "
         "file (an SQLite database), for history_at, history_range and varctl history; "
         "off: nothing is archived. Default: on")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}));
  app.add_option_function<std::vector<std::string>>(
         "--history-rule",
         [&options](const std::vector<std::string> &texts) {
           // take_all hands over all the rules in one call, so the list is rebuilt whole, in the
           // order given.
           options.rules.clear();
           for (const std::string &text : texts) {
             std::string error;
             if (auto rule = parse_rule(text, &error)) options.rules.push_back(*rule);
           }
         },
         "A record rule PATTERN=WHAT for the archive; repeat for more (at most " +
             std::to_string(kMaxRules) +
             "). PATTERN is a name or a prefix ending in '*' ('*': every variable); WHAT is "
             "every, off, deadband:D (a number only once it moved by more than D), "
             "interval:S (at most one value per S seconds, the latest) or both, "
             "deadband:D,interval:S. The most specific pattern governs a name. Default: "
             "*=every")
      ->type_name("RULE")
      ->check(CLI::Validator(
          [](const std::string &text) {
            // CLI11 takes an empty string as approval and any other as the message to show.
            std::string error;
            return parse_rule(text, &error) ? std::string() : error;
          },
          ""))
      ->expected(1, static_cast<int>(kMaxRules))
      ->take_all();
  app.add_option_function<std::string>(
         "--history-max-age",
         [&options](const std::string &text) {
           // The validator has already accepted the text, so the fallback of 0 is a formality; 12h
           // is stored as 43200.
           options.retention.max_age_seconds = common::duration_seconds(text).value_or(0);
         },
         "Archived values older than this go: a number of seconds, or with a unit s, m, h "
         "or d (30d); 0 keeps them whatever their age. Default: 30d")
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](const std::string &text) {
            return common::duration_seconds(text) ? std::string()
                                                  : "'" + text +
                                                        "' is not a duration such as 3600, 12h "
                                                        "or 30d";
          },
          ""));
  app.add_option_function<std::int64_t>(
         "--history-max-size",
         [&options](std::int64_t mib) { options.retention.max_bytes = mib << 20; },
         "Most MiB the archive's data may fill: beyond it the oldest values go; 0 sets no "
         "bound. Default: " +
             std::to_string(kDefaultMaxMiB))
      ->type_name("MIB")
      ->check(CLI::Range(static_cast<std::int64_t>(0), static_cast<std::int64_t>(1) << 30));
}

}  // namespace varstore::vard::history
