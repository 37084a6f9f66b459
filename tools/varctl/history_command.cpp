// history: what the archive of vard holds of one or more variables
// (docs/history.md): a range raw or in buckets, or the value at a time.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration_text.h"
#include "common/type_words.h"
#include "context.h"
#include "exit_status.h"
#include "output.h"
#include "varstore/history.hpp"

namespace varstore::varctl {

namespace {

struct HistoryArgs {
  std::vector<std::string> names;
  std::string since = "1h";
  std::string from, to, at;
  int points = 0;
  bool csv = false, json = false;
  // Tells a typed --since from the default "1h", which the text alone can't show; history() needs
  // it to refuse --since beside --from or --at.
  bool since_given = false;
};

// A time as a flag gives it: seconds since the epoch, an ISO time
// (YYYY-mm-ddTHH:MM[:SS[.frac]], UTC with a trailing Z, else local time), or
// a duration back from now with a leading '-' (-90m).
std::optional<double> time_of(const std::string &text) {
  // The sign of the result carries its meaning: a positive number is a time since the epoch, a
  // negative one counts back from now. "-90m" gives -5400. Text in none of the accepted forms
  // gives nullopt, and the caller prints the usage message.
  if (text.empty()) return std::nullopt;
  if (text[0] == '-') {
    const auto back = common::duration_seconds(std::string_view(text).substr(1));
    if (!back) return std::nullopt;
    return -*back;
  }
  char *end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The number must take up the whole text. For "2027-01-01T03:12Z" strtod stops after 2027, at
  // the '-', so the text goes on to the date formats below.
  if (end != text.c_str() && *end == '\0' && std::isfinite(number) && number > 0) return number;
  std::tm parts{};
  const char *rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M", &parts);
  // The date and the time may also be separated by a space.
  if (rest == nullptr) rest = strptime(text.c_str(), "%Y-%m-%d %H:%M", &parts);
  if (rest == nullptr) return std::nullopt;
  double seconds = 0;
  // Seconds are read apart from the date, as strptime has no fractions. The limit of 61 leaves
  // room for a leap second, 60.
  if (*rest == ':') {
    char *after = nullptr;
    seconds = std::strtod(rest + 1, &after);
    if (after == rest + 1 || seconds < 0 || seconds >= 61) return std::nullopt;
    rest = after;
  }
  const bool utc = *rest == 'Z';
  if (utc) ++rest;
  // Text left over after the time, or after its Z, makes the whole time invalid.
  if (*rest != '\0') return std::nullopt;
  // The calendar part is converted at the full minute and the seconds are added at the end:
  // 03:12:07.25 is the time of 03:12:00 plus 7.25.
  parts.tm_sec = 0;
  // With -1, mktime works out itself whether daylight saving time is in force at that date.
  parts.tm_isdst = -1;
  const std::time_t whole = utc ? timegm(&parts) : std::mktime(&parts);
  if (whole == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(whole) + seconds;
}

// A time in whole microseconds, rounded once, so that every form of one
// time (seconds, UTC, JSON) shows the same digits.
struct Micros {
  std::int64_t whole = 0;  // seconds since the epoch
  int micros = 0;          // 0 to 999999
};

// Rounds once to a whole count of microseconds and splits that with integers, so a fraction that
// rounds up carries into the seconds: 1.9999999 becomes 2 and 0, not 1 and 1000000.
Micros micros_of(double t) {
  const auto all = static_cast<std::int64_t>(std::llround(t * 1e6));
  Micros m;
  m.whole = all / 1000000;
  m.micros = static_cast<int>(all % 1000000);
  // Division truncates towards zero, so a negative time leaves a negative rest. For -0.25 the
  // parts are 0 and -250000, which become -1 and 750000, with the same sum.
  if (m.micros < 0) {
    m.micros += 1000000;
    m.whole -= 1;
  }
  return m;
}

// The fraction is padded to six digits: 7 microseconds after second 12 is "12.000007", where no
// padding would give "12.7".
std::string seconds_text(double t) {
  const Micros m = micros_of(t);
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%06d", static_cast<long long>(m.whole), m.micros);
  return text;
}

// Six decimals at most in JSON: a microsecond is above a double's step
// there, so the shortest form of the rounded number has no more.
double json_time(double t) {
  const Micros m = micros_of(t);
  return static_cast<double>(m.whole) + static_cast<double>(m.micros) / 1e6;
}

// strftime knows no fraction of a second, so the microseconds are added behind its text, before
// the Z.
std::string utc_text(double t) {
  const Micros m = micros_of(t);
  const auto whole = static_cast<std::time_t>(m.whole);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char micro[16];
  std::snprintf(micro, sizeof micro, ".%06d", m.micros);
  return std::string(text) + micro + "Z";
}

// NaN gives an empty field, which keeps the number of columns in a line unchanged. Other numbers
// have up to ten significant digits, without trailing zeros: 2.5 stays "2.5".
std::string number_text(double v) {
  if (std::isnan(v)) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// A CSV field: quoted when it holds a separator, a quote or a line break;
// a text that a spreadsheet would run as a formula gets a leading
// apostrophe, as varctl export writes it.
std::string csv_field(const std::string &value, bool text) {
  // The apostrophe goes in before the check for quoting, so it ends up inside the quotes: the text
  // =A1,B1 becomes "'=A1,B1". Numbers come with text false, so -5 is left as it is.
  std::string out = value;
  if (text && !out.empty() && std::string("=+-@\t\r").find(out[0]) != std::string::npos)
    out.insert(0, "'");
  if (out.find_first_of(",\"\n\r") == std::string::npos) return out;
  std::string quoted = "\"";
  // A quote inside the field is doubled, as CSV asks: a"b becomes "a""b".
  for (char c : out) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// JSON has no NaN or infinity, so both are given as null.
nlohmann::json number_json(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// Prints the value in force at one time for the names in turn. Plain and CSV lines go out as they
// are read, so those before a failed name have been printed; the JSON object is printed once,
// after the last name has succeeded.
int show_at(Context &context, Client &client, const HistoryArgs &a, double at) {
  nlohmann::json out = nlohmann::json::object();
  if (a.csv) std::cout << "name,time,type,value\n";
  for (const std::string &name : a.names) {
    const auto got = history_at(client, name, at);
    if (!got) return context.fail("history_at " + name, got.code);
    const std::string type(words::type_word(got.value.type));
    if (a.json) {
      out[name] = {{"time", json_time(got.value.time)}, {"type", type}, {"value", got.value.value}};
    } else if (a.csv) {
      std::cout << name << ',' << seconds_text(got.value.time) << ',' << type << ','
                << csv_field(got.value.value, got.value.type == VAR_TYPE_STRING) << '\n';
    } else {
      std::cout << name << "  " << utc_text(got.value.time) << " (" << seconds_text(got.value.time)
                << ")  " << escape_control(got.value.value) << '\n';
    }
  }
  if (a.json) print_json(out);
  std::cout.flush();
  return kExitOk;
}

// Writes one variable's series, either into the JSON object that the caller prints at the end or
// straight to standard output. a.points selects the columns: 0 gives raw samples, whose value is
// in last, and another number gives buckets. They must stay in step with the CSV header in
// history().
void print_series(const HistoryArgs &a, const std::string &name, const HistorySeries &s,
                  nlohmann::json &out) {
  const bool text = s.type == VAR_TYPE_STRING;
  if (a.json) {
    nlohmann::json points = nlohmann::json::array();
    for (const HistoryPoint &p : s.points) {
      if (a.points == 0) {
        points.push_back({{"time", json_time(p.time)}, {"value", p.last}, {"skipped", p.skipped}});
      } else {
        points.push_back({{"time", json_time(p.time)},
                          {"samples", p.samples},
                          {"skipped", p.skipped},
                          {"min", number_json(p.min)},
                          {"max", number_json(p.max)},
                          {"mean", number_json(p.mean)},
                          {"last", p.last}});
      }
    }
    // The object is keyed by name, so a name given twice appears once, with its later result.
    out[name] = {{"type", words::type_word(s.type)}, {"points", points}, {"cut", s.cut}};
    return;
  }
  for (const HistoryPoint &p : s.points) {
    const std::string time = a.csv ? seconds_text(p.time) : utc_text(p.time);
    const char *sep = a.csv ? "," : "  ";
    std::cout << name << sep << time << sep;
    if (a.points == 0) {
      std::cout << (a.csv ? csv_field(p.last, text) : escape_control(p.last)) << sep << p.skipped
                << '\n';
    } else {
      std::cout << p.samples << sep << p.skipped << sep << number_text(p.min) << sep
                << number_text(p.max) << sep << number_text(p.mean) << sep
                << (a.csv ? csv_field(p.last, text) : escape_control(p.last)) << '\n';
    }
  }
  // The notice goes to standard error so that the lines on standard output stay plain data; in
  // JSON the "cut" field says the same.
  if (s.cut)
    std::cerr << "varctl: history " << name << ": cut at " << s.points.size()
              << " samples; ask for a narrower range or --points\n";
}

// Checks the flags against each other, turns them into times, and only then opens the client, so
// wrong usage is reported without a server.
int history(Context &context, const HistoryArgs &a) {
  if (a.names.empty()) return context.usage("history needs at least one NAME");
  // An end of 0.0 is passed on when --to is absent, which the help describes as now.
  std::optional<double> from, to = 0.0, at;
  if (!a.at.empty() && (a.since_given || !a.from.empty() || !a.to.empty() || a.points != 0))
    return context.usage(
        "--at asks for the value at one time: no --since, --from, --to or --points");
  if (!a.from.empty() && a.since_given)
    return context.usage("give --since or --from (and --to), not both");
  // The assignment inside the condition stores the parsed time; at stays empty without --at, and
  // that later selects the range instead of the single time.
  if (!a.at.empty() && !(at = time_of(a.at)))
    return context.usage("--at takes a time: seconds since the epoch, 2027-01-01T03:12Z or -90m");
  if (!a.from.empty()) {
    if (!(from = time_of(a.from)))
      return context.usage(
          "--from takes a time: seconds since the epoch, 2027-01-01T03:12Z or -90m");
  } else {
    // The duration already counts back from now, so a leading '-' is refused. "1h" gives 3600 and
    // from becomes -3600. Without --from the default text passes through here too, so from is set
    // before it is dereferenced.
    const auto since = a.since.starts_with('-') ? std::nullopt : common::duration_seconds(a.since);
    if (!since || *since <= 0)
      return context.usage("--since takes a duration such as 90s, 15m, 1h or 2d");
    from = -*since;
  }
  if (!a.to.empty() && !(to = time_of(a.to)))
    return context.usage("--to takes a time: seconds since the epoch, 2027-01-01T03:12Z or -90m");
  int exit_status = kExitOk;
  Client *client = context.client(&exit_status);
  if (client == nullptr) return exit_status;
  if (at) return show_at(context, *client, a, *at);
  nlohmann::json out = nlohmann::json::object();
  if (a.csv) {
    std::cout << (a.points == 0 ? "name,time,value,skipped\n"
                                : "name,time,samples,skipped,min,max,mean,last\n");
  }
  // Series in plain and CSV form are printed name by name, so a failure on the second name leaves
  // the first one's lines in the output.
  for (const std::string &name : a.names) {
    const auto got = history_range(*client, name, *from, *to, a.points);
    if (!got) return context.fail("history_range " + name, got.code);
    print_series(a, name, got.value, out);
  }
  if (a.json) print_json(out);
  std::cout.flush();
  return kExitOk;
}

}  // namespace

// The arguments live in a shared pointer because the parser fills them, and the action reads them,
// after this function has returned.
void add_history_command(CLI::App &app, Context &context) {
  auto a = std::make_shared<HistoryArgs>();
  CLI::App *h = app.add_subcommand(
      "history",
      "Print what vard's archive holds of variables: a range, raw or in buckets, or "
      "the value at a time");
  h->add_option("names", a->names, "The variables")->required()->type_name("NAME...");
  CLI::Option *since =
      h->add_option("--since", a->since, "The range: this long back from now (90s, 15m, 1h, 2d)");
  since->capture_default_str()->type_name("DURATION");
  h->add_option("--from", a->from,
                "The range's start instead: seconds since the epoch, an ISO time "
                "(2027-01-01T03:12:00Z; without Z local time) or back from now (-90m)")
      ->type_name("TIME");
  h->add_option("--to", a->to, "The range's end (as --from). Default: now")->type_name("TIME");
  // The range check belongs to the parser, so a number of buckets outside it is refused before the
  // callback runs.
  h->add_option("--points", a->points,
                "Cut the range into N buckets, each with its samples, min, max, mean and last "
                "value; 0 prints every sample")
      ->check(CLI::Range(0, VARC_HISTORY_MAX_POINTS))
      ->type_name("N");
  h->add_option("--at", a->at,
                "Print the value in force at this time instead (as --from; no --since, --from, "
                "--to or --points with it)")
      ->type_name("TIME");
  auto *csv = h->add_flag("--csv", a->csv, "CSV with a header line; times in seconds");
  h->add_flag("--json", a->json, "One JSON object by name; times in seconds")->excludes(csv);
  h->footer(
      "Examples:\n"
      "  varctl history speed --since 1h --points 500 --csv\n"
      "  varctl history speed temp --from 2027-01-01T03:00Z --to 2027-01-01T04:00Z --json\n"
      "  varctl history speed --at 2027-01-01T03:12Z\n"
      "Raw lines are 'name time value skipped' (skipped: values the archive left out before\n"
      "this one); bucket lines 'name time samples skipped min max mean last' (min, max and mean\n"
      "empty for texts).  Times as UTC, in seconds with --csv and --json (docs/history.md).");
  h->callback([&context, a, since] {
    // Whether --since was typed is known only after parsing, so it is read here in the callback
    // and not at registration.
    a->since_given = since->count() > 0;
    context.action = [&context, a] { return history(context, *a); };
  });
}

}  // namespace varstore::varctl
