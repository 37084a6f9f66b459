// watch [PATTERN...]: subscribes to the change stream and prints each
// matching variable's value (the snapshot), then every change as it comes,
// each line with the time of the change and flushed at once.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <iostream>
#include <set>
#include <sstream>
#include <string_view>

#include "alarm_command.h"
#include "common/type_words.h"
#include "context.h"
#include "event_subscription.h"
#include "exit_status.h"
#include "number_checks.h"
#include "output.h"

namespace varstore::varctl {

namespace {

// Filled in by the option parser and read when the command runs; the defaults here are what a
// plain watch uses.
struct WatchArgs {
  StreamOptions stream;
  long long count = 0;  // lines to print before stopping; 0: no limit
  double timeout = 0;   // seconds; 0: no limit
  bool json = false;
  bool alarms = false;
};

// An empty word means the shared table does not know the kind; JSON lines then still carry a kind.
std::string_view kind_word(int kind) {
  const std::string_view word = words::kind_word(kind);
  return word.empty() ? "other" : word;
}

// Prints one line for a variable event; false for events that print none.
bool print_event(const varstore::Event &e, bool json) {
  // The caller relies on this false to go on to SYNCED and the news kinds, and such events do not
  // count towards --count.
  if (e.kind != VARC_EVENT_CURRENT && !e.is_change()) return false;
  const std::string stamp = event_time(e.time_ns);
  if (json) {
    nlohmann::json line = {{"time", event_time_json(e.time_ns)},
                           {"time_ns", e.time_ns},
                           {"kind", std::string(kind_word(e.kind))},
                           {"seq", e.seq},
                           {"skipped", e.skipped}};
    // A clear concerns every variable at once, so its line has no id, name or value.
    if (e.kind != VARC_EVENT_CLEAR) {
      line["id"] = e.id;
      line["name"] = e.name;
      line["value"] = e.value;
    }
    // The description, initial value and persistence are printed for a definition or a snapshot
    // entry; a plain change leaves these keys out.
    if (e.kind == VARC_EVENT_DEFINE || e.kind == VARC_EVENT_CURRENT) {
      line["desc"] = e.desc;
      line["initval"] = e.initval;
      line["persist"] = e.persist;
    }
    print_json(line);
  } else if (e.kind == VARC_EVENT_CLEAR) {
    std::cout << stamp << " (every variable cleared)\n";
  } else {
    // Names and values are escaped so that control characters in them cannot break the one-line
    // form or act on the terminal.
    std::cout << stamp << " " << escape_control(e.name) << " = " << escape_control(e.value)
              << (e.kind == VARC_EVENT_DEFINE ? " (defined)" : "") << "\n";
  }
  // Into a pipe or file the output would otherwise sit in the buffer until it fills, and a reader
  // would see changes late.
  std::cout.flush();
  return true;
}

// No event stands behind this line, so it carries the present time instead of the time of a
// change. Its JSON has result and code where a variable's line has kind and value.
void print_missing(const std::string &name, bool json) {
  const std::string stamp = time_stamp();
  if (json) {
    print_json({{"time", stamp},
                {"name", name},
                {"result", varc_result_word(VAR_ERR_NOT_FOUND)},
                {"code", VAR_ERR_NOT_FOUND}});
  } else {
    std::cout << stamp << " " << escape_control(name) << ": " << code_text(VAR_ERR_NOT_FOUND)
              << "\n";
  }
  std::cout.flush();
}

// Goes to stderr, so that stdout holds nothing but value lines and can be parsed; other kinds
// print nothing.
void print_news(const varstore::Event &e) {
  if (e.kind == VARC_EVENT_RESYNC) {
    std::cerr << (e.reason == VARC_RESYNC_RESTART ? "varctl: the server restarted"
                  : e.reason == VARC_RESYNC_DROPPED
                      ? "varctl: the server dropped this watch for reading too slowly"
                      : "varctl: reconnected")
              << "; showing the values afresh\n";
  } else if (e.kind == VARC_EVENT_STOPPED) {
    std::cerr << "varctl: the store stopped; still watching\n";
  }
}

// Runs until --count lines are printed, the timeout passes or the stream fails. Lines about
// missing names count as well as values.
int watch(Context &context, const WatchArgs &a) {
  for (const std::string &p : a.stream.patterns) {
    // Looking at the first star is enough: in 'motor_*' it is at 6 and the size is 7, which
    // passes, while in 'a*b*' it is at 1 and the size is 4, which does not. A lone '*' passes.
    const auto star = p.find('*');
    if (p.empty() || p.size() >= VAR_NAME_SIZE ||
        (star != std::string::npos && star + 1 != p.size())) {
      return context.usage("'" + p +
                           "' is not a name or prefix (at most 31 characters, '*' only at the "
                           "end)");
    }
  }
  int status = kExitOk;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  varstore::Subscription sub;
  varstore::Event event;
  // Leaves the first event in event, so the loop handles one before it waits for the next.
  if (!open_stream(context, a.stream, sub, event, &status)) return status;
  long long printed = 0;
  std::set<std::string> present;  // names the snapshot held
  for (;;) {
    if (event.kind == VARC_EVENT_CURRENT) present.insert(event.name);
    // A resync starts a new snapshot. Names kept from the old one would hide a variable that has
    // gone since.
    if (event.kind == VARC_EVENT_RESYNC) present.clear();
    if (print_event(event, a.json)) {
      // Lines are counted only when there is a limit: with count 0 the test stops before the
      // increment.
      if (a.count > 0 && ++printed >= a.count) return kExitOk;
    } else if (event.kind == VARC_EVENT_SYNCED) {
      // A name given outright that no variable has: said once per snapshot.
      for (const std::string &p : a.stream.patterns) {
        // A prefix may match nothing without a word; an exact name that the snapshot did not hold
        // gets a line.
        if (p.find('*') != std::string::npos || present.count(p) != 0) continue;
        print_missing(p, a.json);
        if (a.count > 0 && ++printed >= a.count) return kExitOk;
      }
    } else {
      print_news(event);
    }
    int wait_ms = -1;
    if (a.timeout > 0) {
      // Worked out anew for each event, so the limit covers the whole run and not the gap between
      // two events. With --timeout 5 and 3.2 s gone, the next wait is 1800 ms.
      const double left = a.timeout - std::chrono::duration<double>(Clock::now() - start).count();
      if (left <= 0) break;
      wait_ms = static_cast<int>(std::ceil(left * 1000));
    }
    auto got = next_while_read(sub, wait_ms);
    if (got.code == VARC_ERR_TIMEOUT) break;
    if (!got) return context.failure(sub.error(), kExitUsage);
    event = std::move(got.value);
  }
  // Reached when time runs out. With --count that means too few lines came, which is a failure;
  // without it the timeout is the normal end.
  if (a.count > 0) {
    std::ostringstream text;
    text << "gave up after " << a.timeout << " s: " << printed << " of " << a.count << " lines";
    return context.failure(text.str(), kExitProcedureError);
  }
  return kExitOk;
}

}  // namespace

void add_watch_command(CLI::App &app, Context &context) {
  // Shared, because the options write into it while parsing and the callbacks read it after this
  // function has returned; the lambdas' copies keep it alive.
  auto args = std::make_shared<WatchArgs>();
  CLI::App *w = app.add_subcommand(
      "watch",
      "Print the value of each matching variable, then every change as it happens, each line "
      "with the time of the change; no PATTERN: every variable");
  w->add_option("PATTERN", args->stream.patterns,
                "Names of variables, or prefixes ending in '*' (quote them: 'motor_*')");
  w->footer(
      "Examples:\n  varctl watch speed\n  varctl watch 'motor_*' ready --json\n  varctl watch "
      "--count 1 --timeout 5 ready\n  varctl watch --deadband 0.5 --final-after-quiet "
      "temperature");
  w->add_option("--count", args->count, "Stop after N lines; 0: watch until interrupted")
      ->type_name("N")
      ->capture_default_str()
      ->check(count_check());
  w->add_option("--timeout", args->timeout,
                "Stop after SECONDS (exit 1 when --count lines have not come by then); 0: no "
                "limit")
      ->type_name("SECONDS")
      ->check(seconds_check(true));
  w->add_option("--deadband", args->stream.deadband,
                "Show a numeric value only when it differs from the last value shown by more "
                "than D")
      ->type_name("D")
      ->check(deadband_check());
  // The needs() call makes the parser refuse this flag without --deadband, since without a band no
  // value is left out.
  w->add_flag("--final-after-quiet", args->stream.final_after_quiet,
              "With --deadband: show the latest value the band left out once its variable has "
              "stayed unchanged for 100 ms, so that the last value shown is the store's")
      ->needs("--deadband");
  w->add_option("--interval", args->stream.interval_seconds,
                "Show at most one value per variable every SECONDS (the latest); 0: every change")
      ->type_name("SECONDS")
      ->check(seconds_check(true));
  w->add_option("--events-endpoint", args->stream.events_endpoint,
                "The server's events endpoint (unix://PATH: its local endpoint). Default: a "
                "unix:// --endpoint, else $VARSTORE_EVENTS_ENDPOINT, else 'events' beside an ipc "
                "--endpoint, else the local endpoint when the server offers one, else 'events' "
                "beside the default rpc endpoint")
      ->type_name("ENDPOINT");
  w->add_flag("--json", args->json, "Print one JSON object per line");
  w->add_flag("--alarms", args->alarms,
              "Print the alarms of the matching variables instead: those that stand, then every "
              "transition (docs/alarms.md)");
  w->callback([&context, args] {
    // Parsing only stores the action, so nothing connects while the command line is still being
    // read. The inner lambda holds its own copy of args.
    context.action = [&context, args] {
      if (args->alarms)
        return watch_alarms(context, args->stream, args->count, args->timeout, args->json);
      return watch(context, *args);
    };
  });
}

}  // namespace varstore::varctl
