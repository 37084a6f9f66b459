// watch NAME...: polls the variables and prints each change with a time
// stamp, until --count lines are printed (or for ever).
#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "context.hpp"
#include "exit_status.hpp"
#include "number_checks.hpp"
#include "output.hpp"

namespace varctl {

namespace {

struct WatchArgs {
  std::vector<std::string> names;
  double interval = 1.0;
  long long count = 0;  // lines to print before stopping; 0: no limit
  bool json = false;
};

// What one poll saw of one variable: its value, or the result that took
// its place.
struct Seen {
  int code = VAR_OK;
  std::string value;
  bool operator==(const Seen &other) const = default;
};

void print_change(const std::string &name, const Seen &seen, bool json) {
  const std::string stamp = time_stamp();
  if (json) {
    nlohmann::json line = {{"time", stamp}, {"name", name}};
    if (seen.code == VAR_OK) {
      line["value"] = seen.value;
    } else {
      line["result"] = varc_result_word(seen.code);
      line["code"] = seen.code;
    }
    print_json(line);
  } else if (seen.code == VAR_OK) {
    std::cout << stamp << " " << escape_control(name) << " = " << escape_control(seen.value)
              << "\n";
  } else {
    std::cout << stamp << " " << escape_control(name) << ": " << code_text(seen.code) << "\n";
  }
  std::cout.flush();
}

int watch(Context &context, const WatchArgs &a) {
  int status = kExitOk;
  for (const std::string &name : a.names) {
    if (name.size() >= VAR_TEXT_SIZE) return context.usage("the name " + name + " is too long");
  }
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(a.interval));
  std::map<std::string, Seen> last;
  long long printed = 0;
  bool first_poll = true;
  bool reported_loss = false;
  for (;;) {
    for (const std::string &name : a.names) {
      const auto got = client->get_var(name);
      if (exit_status_for(got.code) == kExitUnreachable) {
        // At the start that means no server; later the server may come
        // back (a restart), so say so once and keep polling.
        if (first_poll) return context.fail("get_var " + name, got.code);
        if (!reported_loss) {
          std::cerr << "varctl: " << client->last_error() << "; still watching\n";
          reported_loss = true;
        }
        break;
      }
      reported_loss = false;
      const Seen seen{got.code, got.ok() ? got.value : std::string()};
      auto it = last.find(name);
      if (it != last.end() && it->second == seen) continue;
      last[name] = seen;
      print_change(name, seen, a.json);
      if (a.count > 0 && ++printed >= a.count) return kExitOk;
    }
    first_poll = false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

void add_watch_command(CLI::App &app, Context &context) {
  auto args = std::make_shared<WatchArgs>();
  CLI::App *w = app.add_subcommand(
      "watch",
      "Print each variable's value, then every change, each line with a time stamp; polls "
      "every --interval seconds");
  w->footer("Examples:\n  varctl watch speed\n  varctl watch speed ready --interval 0.5 --json");
  w->add_option("NAME", args->names, "Names of the variables")->required();
  w->add_option("--interval", args->interval, "Seconds between polls. At most 2147483")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(seconds_check(false));
  w->add_option("--count", args->count, "Stop after N lines; 0: watch until interrupted")
      ->type_name("N")
      ->capture_default_str()
      ->check(count_check());
  w->add_flag("--json", args->json, "Print one JSON object per line");
  w->callback(
      [&context, args] { context.action = [&context, args] { return watch(context, *args); }; });
}

}  // namespace varctl
