// get, set and wait by name; getd, setd and waitd by id.
#include <CLI/CLI.hpp>
#include <iostream>

#include "context.h"
#include "exit_status.h"
#include "help_texts.h"
#include "number_checks.h"
#include "output.h"
#include "wait_command.h"

namespace varstore::varctl {

namespace {

// A variable named by name or by id.
struct Target {
  std::string name;
  std::int32_t id = 0;
  // Tells which of the two members above counts; the other keeps its default.
  bool by_id = false;

  // The form used in messages: the number for an id, otherwise the name itself.
  std::string text() const { return by_id ? std::to_string(id) : name; }
};

// Whether a text is short enough to be sent, counted in bytes. The size must stay below
// VAR_TEXT_SIZE. Only a refusal writes status, with what as the start of its message; the commands
// call this before they ask for a client.
bool text_travels(Context &context, const std::string &what, const std::string &text, int *status) {
  if (text.size() < VAR_TEXT_SIZE) return true;
  *status =
      context.usage(what + " has " + std::to_string(text.size()) + " characters; at most 255 fit");
  return false;
}

int get(Context &context, const Target &t, bool json) {
  int status = kExitOk;
  // An id has no length to check, so only a name goes through the test.
  if (!t.by_id && !text_travels(context, "the name", t.name, &status)) return status;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto got = t.by_id ? client->getd_var(t.id) : client->get_var(t.name);
  if (!got) return context.fail((t.by_id ? "getd_var " : "get_var ") + t.text(), got.code);
  if (json) {
    // The value goes out as a JSON string even for an integer: getd 101 --json gives
    // "value":"1500", not a bare number.
    print_json(t.by_id ? nlohmann::json{{"id", t.id}, {"value", got.value}}
                       : nlohmann::json{{"name", t.name}, {"value", got.value}});
  } else {
    // Escaped, so that control characters in a stored text don't act on the terminal.
    std::cout << escape_control(got.value) << "\n";
  }
  return kExitOk;
}

int set(Context &context, const Target &t, const std::string &value, bool json) {
  int status = kExitOk;
  // The name is tested only when it is used, the value in both modes. The first refusal ends the
  // test, so just one message appears.
  if ((!t.by_id && !text_travels(context, "the name", t.name, &status)) ||
      !text_travels(context, "the value", value, &status)) {
    return status;
  }
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto done = t.by_id ? client->setd_var(t.id, value) : client->set_var(t.name, value);
  if (!done) return context.fail((t.by_id ? "setd_var " : "set_var ") + t.text(), done.code);
  // Without --json a success prints nothing and shows only in the exit status.
  if (json) print_json({{"id", t.id}, {"result", done.word()}, {"code", done.code}});
  return kExitOk;
}

// Options of one wait command. max_wait and events_endpoint matter only when once is false,
// because the single try takes neither.
struct WaitArgs {
  Target target;
  std::int32_t expected = 0;
  double max_wait = 0;    // seconds; 0: no limit
  double interval = 0.1;  // accepted for old scripts; the wait follows the change stream
  bool once = false;
  bool json = false;
  std::string events_endpoint;
};

// What the variable holds now, for the message of a wait that failed.
std::string held_now(varstore::Client &client, const Target &t) {
  // This is a second read, made after the failed try. Another client may have written in between,
  // so the value can differ from the one that was tested.
  const auto now = t.by_id ? client.getd_var(t.id) : client.get_var(t.name);
  // A failure of this read becomes "unknown", so that the original error is still the one
  // reported.
  return now ? escape_control(now.value) : std::string("unknown");
}

// Waits on the change stream; --once tries the test-and-flip a single time.
int wait(Context &context, const WaitArgs &a) {
  const Target &t = a.target;
  int status = kExitOk;
  if (!t.by_id && !text_travels(context, "the name", t.name, &status)) return status;
  // The two ways differ in how they report: wait_on_events returns a finished status, while the
  // single try below turns its own code into a message.
  if (!a.once) {
    status = wait_on_events(context, WaitTarget{t.name, t.id, t.by_id}, a.expected, a.max_wait,
                            a.events_endpoint);
  } else {
    varstore::Client *client = context.client(&status);
    if (client == nullptr) return status;
    // One call both tests and flips. Reading and then setting in two calls would let two waiters
    // see the same value and both win.
    const auto done = t.by_id ? client->waitd_int_var(t.id, a.expected)
                              : client->wait_int_var(t.name, a.expected);
    if (!done) {
      // The flip did not happen because the value differs: say what it is.
      const std::string cause =
          done.code == VAR_ERR_WAIT
              ? t.text() + " is " + held_now(*client, t) + ", not " + std::to_string(a.expected)
              : "";
      // The cause is filled only for VAR_ERR_WAIT, for example "ready is 0, not 1". With other
      // codes it is empty and the code has to explain the failure.
      return context.fail((t.by_id ? "waitd_int_var " : "wait_int_var ") + t.text() + " " +
                              std::to_string(a.expected),
                          done.code, cause);
    }
  }
  // Both ways meet here, so the JSON has one form; a failed wait prints no result object.
  if (status == kExitOk && a.json) {
    // The flip leaves 1 where 0 was awaited, else 0.
    nlohmann::json out = t.by_id ? nlohmann::json{{"id", t.id}} : nlohmann::json{{"name", t.name}};
    out["expected"] = a.expected;
    // Worked out from the flip rule without another read: waiting for 0 reports "1", waiting for 5
    // reports "0". A later write by another client is not reflected.
    out["value"] = a.expected == 0 ? "1" : "0";
    print_json(out);
  }
  return status;
}

// Adds what wait and waitd have in common. The options keep references to the members of a, so it
// must outlive the parse; the caller's shared pointer sees to that.
void add_wait_options(CLI::App *w, WaitArgs &a) {
  w->add_option("EXPECTED", a.expected, "The integer value to wait for")->required();
  w->add_option("--timeout,--max-wait", a.max_wait,
                "Give up after SECONDS (exit 1, saying what the variable holds); 0: no limit. At "
                "most 2147483")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(seconds_check(true));
  w->add_option("--events-endpoint", a.events_endpoint,
                "The server's events endpoint (see varctl watch --help)")
      ->type_name("ENDPOINT");
  w->add_option("--interval", a.interval, "Ignored: the wait follows the change stream")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(seconds_check(false));
  w->add_flag("--once", a.once,
              "Try once: exit 1 at once, saying the value, unless the value is EXPECTED");
  w->add_flag("--json", a.json,
              "Print what was flipped as JSON: {\"name\", \"expected\", \"value\"} with the value "
              "it holds now (failures too, on standard error)");
}

// Holds exactly one %s, which wait_help fills with ID or NAME.
constexpr const char *kWaitHelp =
    "Wait until the integer variable %s holds EXPECTED, then flip it (0 becomes 1, any other "
    "value 0) in the same step: a handshake that exactly one waiter wins";

std::string wait_help(const char *what) {
  // The finished sentence is about 160 characters long. A longer text would be cut at 255, not
  // written past the end.
  char text[256];
  std::snprintf(text, sizeof(text), kWaitHelp, what);
  return text;
}

}  // namespace

void add_value_commands(CLI::App &app, Context &context) {
  // Each round makes its own argument objects, so the name and id commands share no state.
  for (const bool by_id : {false, true}) {
    const char *what = by_id ? "ID" : "NAME";

    // get and set by name take many names at once: batch_commands.cpp.
    if (by_id) {
      // Shared ownership is needed because the callback runs after this loop body has ended.
      auto get_target = std::make_shared<Target>();
      auto get_json = std::make_shared<bool>(false);
      get_target->by_id = by_id;
      CLI::App *g = app.add_subcommand(by_id ? "getd" : "get",
                                       std::string("Print the value of variable ") + what);
      if (by_id) {
        g->add_option("ID", get_target->id, "Id of the variable")->required();
      } else {
        g->add_option("NAME", get_target->name, "Name of the variable")->required();
      }
      g->footer(std::string("Example:\n  varctl ") + (by_id ? "getd 101" : "get speed") +
                "\nIntegers print as %d, reals with eight decimals (2.50000000), texts as stored.");
      g->add_flag("--json", *get_json, "Print JSON (failures too, on standard error)");
      g->callback([&context, get_target, get_json] {
        // Leaves the work for later: the parse only fills context.action, and a command that isn't
        // chosen never sets it.
        context.action = [&context, get_target, get_json] {
          return get(context, *get_target, *get_json);
        };
      });

      auto set_target = std::make_shared<Target>();
      auto set_value = std::make_shared<std::string>();
      auto set_json = std::make_shared<bool>(false);
      set_target->by_id = by_id;
      CLI::App *s = app.add_subcommand(
          by_id ? "setd" : "set", std::string("Set the value of variable ") + what +
                                      "; its type follows from the text (integer, real or text)");
      if (by_id) {
        s->add_option("ID", set_target->id, "Id of the variable")->required();
      } else {
        s->add_option("NAME", set_target->name, "Name of the variable")->required();
      }
      // The second example needs its "--": without it the parser would take -x- for an option
      // instead of the VALUE.
      s->footer(std::string("Examples:\n  varctl ") + (by_id ? "setd 101 1500" : "set speed 1500") +
                "\n  varctl " + (by_id ? "setd 103" : "set label") + " -- -x-\n" + kValueRules);
      s->add_option("VALUE", *set_value, "The value, at most 255 characters")->required();
      s->add_flag("--json", *set_json,
                  "Print the result as JSON: {\"id\", \"result\", \"code\"} (failures too, on "
                  "standard error)");
      s->callback([&context, set_target, set_value, set_json] {
        context.action = [&context, set_target, set_value, set_json] {
          return set(context, *set_target, *set_value, *set_json);
        };
      });
    }

    auto wait_args = std::make_shared<WaitArgs>();
    // Fixed here and not by an option: the command's own name decides how the variable is
    // addressed.
    wait_args->target.by_id = by_id;
    CLI::App *w = app.add_subcommand(by_id ? "waitd" : "wait", wait_help(what));
    if (by_id) {
      w->add_option("ID", wait_args->target.id, "Id of the variable")->required();
    } else {
      w->add_option("NAME", wait_args->target.name, "Name of the variable")->required();
    }
    w->footer(std::string("Examples:\n  varctl ") + (by_id ? "waitd 102" : "wait ready") +
              " 1 --max-wait 30\n  varctl " + (by_id ? "waitd 102" : "wait ready") + " 0 --once");
    add_wait_options(w, *wait_args);
    w->callback([&context, wait_args] {
      context.action = [&context, wait_args] { return wait(context, *wait_args); };
    });
  }
}

}  // namespace varstore::varctl
