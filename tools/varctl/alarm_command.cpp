// alarm set|remove|ack|shelve|unshelve|out-of-service|in-service|history
// and alarms: each a call of one of vard's alarm procedures by name.
#include "alarm_command.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>
#include <sstream>

#include "common/alarm_format.h"
#include "common/procedure_catalog.h"
#include "common/wire_format.h"
#include "exit_status.h"
#include "output.h"
#include "platform/user_names.h"

namespace varstore::varctl {

namespace {

using common::ProcedureId;

// Turns the words of the alarm and alarms commands into one procedure call each and prints what
// comes back. The command line parser fills one shared AlarmArgs, and a command's callback only
// stores an action in the Context, which reads those fields once it is run. Commands that change
// an alarm go through act, which takes a result and a message from the reply, while list and
// history decode counted groups of items. Requests leave through call, with integers packed by
// int_item and unpacked by int_of. An empty text field stands for an option that was not given.
struct AlarmArgs {
  std::string name;
  std::string comment;
  std::string user;
  // set
  std::string hihi, hi, lo, lolo, deadband, on_delay, off_delay, states, stale, definition;
  // shelve
  std::string duration;
  // alarms, history
  bool all = false;
  bool json = false;
};

// Packs an integer as a binary item of fixed size, not as decimal text; int_of is the reverse.
std::string int_item(std::int32_t value) {
  std::string item(common::kInt32Size, '\0');
  common::encode_int32_le(value, reinterpret_cast<unsigned char *>(item.data()));
  return item;
}

// An item of any other size than an integer's reads as 0 instead of being decoded past its end.
// Callers that take a count from it must therefore still compare the count with the number of
// items received.
std::int32_t int_of(const std::string &item) {
  return item.size() == common::kInt32Size
             ? common::decode_int32_le(reinterpret_cast<const unsigned char *>(item.data()))
             : 0;
}

// The callback varc_call runs for a reply item, with ctx being the reply vector passed by call. It
// copies by size, so an item may hold zero bytes, as packed integers do.
void take_item(void *ctx, const void *data, int size) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(static_cast<const char *>(data),
                                                             static_cast<std::size_t>(size));
}

// Calls the procedure; VAR_OK with its reply items, else the status
// (reported).
int call(Context &context, ProcedureId procedure, const std::vector<std::string> &items,
         std::vector<std::string> &reply, int *exit_status) {
  // A null client means no call was made. The exit status has then been left to context.client,
  // and the returned code only has to differ from VAR_OK so that callers stop.
  varstore::Client *client = context.client(exit_status);
  if (client == nullptr) return VARC_ERR_NOT_RUN;
  // The request items point into the strings of items and copy nothing, so items must stay alive
  // and unchanged until varc_call returns.
  std::vector<varc_item> request;
  for (const std::string &item : items) request.push_back({item.data(), int(item.size())});
  const auto &entry = common::procedure_entry(procedure);
  const int status = varc_call(client->handle(), entry.name.data(), request.data(),
                               static_cast<int>(request.size()), &take_item, &reply);
  // This is the failure of the call itself. A procedure that ran but refused says so in its first
  // reply item, which act and history check on their own.
  if (status != VAR_OK) {
    *exit_status = context.fail(
        std::string(entry.name), status,
        status == VAR_ERR_NOT_FOUND ? "the server has no alarms (a vard without them?)" : "");
  }
  return status;
}

// Picks the user name sent with an action. An empty --user counts as not given, so the login name
// is used for it too.
std::string who(const AlarmArgs &a) {
  return a.user.empty() ? varstore::platform::own_user_name() : a.user;
}

// An action with the answer [result, message]: 0 on success, else the
// failure reported with the server's reason.
int act(Context &context, ProcedureId procedure, const std::vector<std::string> &items) {
  int exit_status = kExitOk;
  std::vector<std::string> reply;
  if (call(context, procedure, items, reply, &exit_status) != VAR_OK) return exit_status;
  // A reply without items has no result to read and is treated as an RPC error, not as success.
  const std::int32_t result = reply.empty() ? VAR_ERR_RPC : int_of(reply[0]);
  if (result != VAR_OK) {
    return context.fail(std::string(common::procedure_entry(procedure).name), result,
                        reply.size() > 1 ? reply[1] : "");
  }
  return kExitOk;
}

// Builds the definition line sent by alarm set: the text of --definition first, then a key=value
// word for each option given, in the fixed order of the table and not as typed. With --hi 1600
// --hihi 1800 --deadband 10 --on-delay 2s the line is "hihi=1800 hi=1600 deadband=10 on_delay=2s".
// Values are passed on unchecked, so judging them is left to the procedure.
std::string definition_of(const AlarmArgs &a) {
  std::string line = a.definition;
  const std::pair<const char *, const std::string *> words[] = {{"hihi", &a.hihi},
                                                                {"hi", &a.hi},
                                                                {"lo", &a.lo},
                                                                {"lolo", &a.lolo},
                                                                {"deadband", &a.deadband},
                                                                {"on_delay", &a.on_delay},
                                                                {"off_delay", &a.off_delay},
                                                                {"states", &a.states},
                                                                {"stale", &a.stale}};
  for (const auto &[key, value] : words) {
    if (value->empty()) continue;
    // The space goes in only between words, so a line without --definition does not start with
    // one.
    if (!line.empty()) line += ' ';
    line += std::string(key) + "=" + *value;
  }
  return line;
}

// "90", "90s", "15m", "8h", "2d": seconds.
bool shelve_seconds(const std::string &text, std::int32_t &out) {
  long long number = 0;
  // Reads the leading digits and leaves end at the first character that is not part of the number;
  // what follows is the unit. "1.5h" gives 1 and the unit ".5h", which matches nothing below and
  // is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc{} || end == text.data() || number <= 0) return false;
  const std::string unit(end, text.data() + text.size());
  // A scale still 0 after the comparisons marks an unknown unit. It must be tested before the
  // division below, which would otherwise divide by zero.
  long long scale = 0;
  if (unit.empty() || unit == "s") scale = 1;
  if (unit == "m") scale = 60;
  if (unit == "h") scale = 3600;
  if (unit == "d") scale = 86400;
  // Dividing the limit avoids overflow in the product. For days the bound is 2147483647 / 86400 =
  // 24855, so "24855d" passes and "24856d" is refused, while "8h" gives 8 * 3600 = 28800.
  if (scale == 0 || number > INT32_MAX / scale) return false;
  out = static_cast<std::int32_t>(number * scale);
  return true;
}

// Takes seconds since the epoch as text and gives local time, with the fraction cut off. Zero, a
// negative number and text that is not a number all give "-".
std::string time_text(const std::string &seconds) {
  const double value = std::strtod(seconds.c_str(), nullptr);
  if (value <= 0) return "-";
  const std::time_t whole = static_cast<std::time_t>(value);
  std::tm local{};
  localtime_r(&whole, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The position of a key is the position of its item within one alarm's group in the reply, so the
// order must match what the server sends. The length of this table is also the group size that
// list uses.
constexpr const char *kListKeys[] = {
    "name",        "definition",     "state",   "condition",     "severity",
    "value",       "limit",          "changed", "shelved_until", "shelved_by",
    "shelved_why", "out_of_service", "by",      "comment",       "id"};

// Asks for the alarms, turns the flat reply into JSON rows, and prints either the rows as they are
// or one text line for each. Both outputs are thus fed by the same decoding.
int list(Context &context, const AlarmArgs &a) {
  int exit_status = kExitOk;
  std::vector<std::string> reply;
  if (call(context, ProcedureId::kAlarmList, {int_item(a.all ? 1 : 0)}, reply, &exit_status) !=
      VAR_OK)
    return exit_status;
  const std::size_t per = std::size(kListKeys);
  const std::size_t count = reply.empty() ? 0 : static_cast<std::size_t>(int_of(reply[0]));
  // The reply is the count followed by 15 items for each alarm, so two alarms make 1 + 2 * 15 = 31
  // items and the second starts at index 16. This check has to come before the loop, which indexes
  // without testing. An empty list must still carry its count: a reply with no items at all is
  // malformed.
  if (reply.size() != 1 + count * per) {
    return context.failure("malformed reply to alarm_list", kExitProcedureError);
  }
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t g = 0; g < count; ++g) {
    nlohmann::json row;
    for (std::size_t i = 0; i < per; ++i) {
      const std::string &item = reply[1 + g * per + i];
      const std::string key = kListKeys[i];
      // Only these keys change type; the rest, value and limit included, stay the text the server
      // sent. The text output below reads the rows back with the same types, so a change here
      // needs one there.
      if (key == "out_of_service") {
        row[key] = int_of(item) != 0;
      } else if (key == "id") {
        row[key] = int_of(item);
      } else if (key == "changed" || key == "shelved_until") {
        row[key] = std::strtod(item.c_str(), nullptr);
      } else {
        row[key] = item;
      }
    }
    rows.push_back(row);
  }
  if (a.json) {
    print_json(rows);
    return kExitOk;
  }
  for (const auto &row : rows) {
    std::string line = row["name"].get<std::string>() + "  " + row["state"].get<std::string>();
    // Limit and severity belong to a condition, so they are left out of the line when there is
    // none.
    if (row["condition"] != "none") {
      line += "  " + row["condition"].get<std::string>() + " " + row["limit"].get<std::string>() +
              "  " + row["severity"].get<std::string>();
    }
    line += "  value " + row["value"].get<std::string>();
    // time_text takes text, so the number decoded above is written out again for it.
    line += "  since " + time_text(std::to_string(row["changed"].get<double>()));
    // A time of 0 means not shelved; by whom and why are shown only along with a time.
    if (row["shelved_until"].get<double>() > 0) {
      line += "  shelved until " + time_text(std::to_string(row["shelved_until"].get<double>())) +
              " by " + row["shelved_by"].get<std::string>();
      if (!row["shelved_why"].get<std::string>().empty())
        line += " (" + row["shelved_why"].get<std::string>() + ")";
    }
    if (row["out_of_service"].get<bool>()) line += "  out of service";
    if (!row["by"].get<std::string>().empty()) line += "  by " + row["by"].get<std::string>();
    if (!row["comment"].get<std::string>().empty())
      line += ": " + row["comment"].get<std::string>();
    if (a.all) line += "  [" + row["definition"].get<std::string>() + "]";
    // Texts from users (comments, names, values) must not forge lines.
    std::cout << escape_control(line) << '\n';
  }
  std::cout.flush();
  return kExitOk;
}

// Names the items of one transition in reply order. Only the length of this table is used below,
// while the items are picked by index, so a change of order must be made in both places.
constexpr const char *kHistoryKeys[] = {"time",  "state", "condition", "severity", "value",
                                        "limit", "cause", "user",      "comment",  "flags"};

// Prints the transitions of one alarm in the order the reply gives them. Unlike list, the reply
// starts with a result, which is checked before the count and the groups are looked at.
int history(Context &context, const AlarmArgs &a) {
  int exit_status = kExitOk;
  std::vector<std::string> reply;
  if (call(context, ProcedureId::kAlarmHistory, {a.name}, reply, &exit_status) != VAR_OK)
    return exit_status;
  const std::int32_t result = reply.empty() ? VAR_ERR_RPC : int_of(reply[0]);
  if (result != VAR_OK) return context.fail("alarm_history " + a.name, result);
  const std::size_t per = std::size(kHistoryKeys);
  const std::size_t count = reply.size() > 1 ? static_cast<std::size_t>(int_of(reply[1])) : 0;
  // Two leading items, result and count, then 10 for each transition: three transitions make 32
  // items. An alarm with no transitions must still send a count of 0, since a success result alone
  // fails this check.
  if (reply.size() != 2 + count * per)
    return context.failure("malformed reply to alarm_history", kExitProcedureError);
  for (std::size_t g = 0; g < count; ++g) {
    // Points at the first item of group g, so e[0] to e[9] follow the order of kHistoryKeys. The
    // size check above keeps these indexes within the reply.
    const std::string *e = &reply[2 + g * per];
    if (a.json) {
      // Each transition becomes an object of its own, not an element of an array as in list. The
      // last item holds bits: 1 is shelved and 2 is out of service, so 3 sets both.
      print_json({{"time", std::strtod(e[0].c_str(), nullptr)},
                  {"state", e[1]},
                  {"condition", e[2]},
                  {"severity", e[3]},
                  {"value", e[4]},
                  {"limit", e[5]},
                  {"cause", e[6]},
                  {"user", e[7]},
                  {"comment", e[8]},
                  {"shelved", (int_of(e[9]) & 1) != 0},
                  {"out_of_service", (int_of(e[9]) & 2) != 0}});
      continue;
    }
    std::ostringstream line;
    line << time_text(e[0]) << "  " << e[6] << "  " << e[1];
    if (e[2] != "none") line << "  " << e[2] << " " << e[5] << "  " << e[3];
    line << "  value " << e[4];
    if (!e[7].empty()) line << "  by " << e[7];
    if (!e[8].empty()) line << ": " << e[8];
    std::cout << escape_control(line.str()) << '\n';
  }
  std::cout.flush();
  return kExitOk;
}

// Adds a subcommand that takes the variable's name. The parser keeps a reference to a.name, so the
// AlarmArgs must live until parsing is done.
CLI::App *named(CLI::App &parent, const char *word, const char *what, AlarmArgs &a) {
  CLI::App *s = parent.add_subcommand(word, what);
  s->add_option("NAME", a.name, "The variable")->required();
  return s;
}

void operator_flags(CLI::App *s, AlarmArgs &a) {
  s->add_option("--comment", a.comment, "Why (kept with the alarm's history)")->type_name("TEXT");
  s->add_option("--user", a.user, "Who acts (default: your login name)")->type_name("NAME");
}

}  // namespace

// Every subcommand writes into the same AlarmArgs. The callbacks and actions hold it by shared
// pointer, which keeps it alive after this function returns, but they hold context by reference,
// so context must outlive them.
void add_alarm_commands(CLI::App &app, Context &context) {
  auto a = std::make_shared<AlarmArgs>();
  CLI::App *alarm = app.add_subcommand(
      "alarm", "Define, acknowledge, shelve or take out of service a variable's alarm");
  // Exactly one subcommand may be given, so two of them cannot write to the shared fields in one
  // run.
  alarm->require_subcommand(1);
  alarm->footer(
      "Examples:\n"
      "  varctl alarm set speed --hi 1600 --hihi 1800 --deadband 10 --on-delay 2s\n"
      "  varctl alarm set mode --states 3:high,4:critical\n"
      "  varctl alarm set feed --stale 30s\n"
      "  varctl alarm ack speed --comment 'slowing down'\n"
      "  varctl alarm shelve speed --for 2h --comment 'sensor swap'\n"
      "docs/alarms.md gives the states and what each limit, delay and severity means.");

  CLI::App *set = named(*alarm, "set", "Define or change the alarm of a variable", *a);
  set->add_option("--hihi", a->hihi, "High-high limit, optionally :SEVERITY (default critical)")
      ->type_name("NUMBER[:SEVERITY]");
  set->add_option("--hi", a->hi, "High limit (default severity high)")
      ->type_name("NUMBER[:SEVERITY]");
  set->add_option("--lo", a->lo, "Low limit (default severity high)")
      ->type_name("NUMBER[:SEVERITY]");
  set->add_option("--lolo", a->lolo, "Low-low limit (default severity critical)")
      ->type_name("NUMBER[:SEVERITY]");
  set->add_option("--deadband", a->deadband,
                  "An alarm clears only once the value is back inside by more than this")
      ->type_name("NUMBER");
  set->add_option("--on-delay", a->on_delay,
                  "The value must stay beyond a limit this long first (500ms, 2s, 1m, 1h)")
      ->type_name("DURATION");
  set->add_option("--off-delay", a->off_delay, "The value must stay back inside this long first")
      ->type_name("DURATION");
  set->add_option("--states", a->states,
                  "Integer states that are alarms, each optionally :SEVERITY (3:high,4:critical)")
      ->type_name("LIST");
  set->add_option("--stale", a->stale,
                  "An alarm when the variable is not written for this long (default severity "
                  "medium)")
      ->type_name("DURATION[:SEVERITY]");
  set->add_option("--definition", a->definition,
                  "The whole definition as one line of words (docs/alarms.md)")
      ->type_name("WORDS");
  operator_flags(set, *a);
  // The callback runs during parsing and only stores the action. The item order, here name,
  // definition, user and comment, is what the procedure reads by position.
  set->callback([&context, a] {
    context.action = [&context, a] {
      return act(context, ProcedureId::kAlarmSet,
                 {a->name, definition_of(*a), who(*a), a->comment});
    };
  });

  // These three commands send the same items, name, user and comment, and differ only in the
  // procedure called.
  const struct {
    const char *word;
    const char *what;
    ProcedureId procedure;
  } simple[] = {
      {"remove", "Remove the alarm of a variable", ProcedureId::kAlarmRemove},
      {"ack", "Acknowledge the alarm of a variable", ProcedureId::kAlarmAck},
      {"unshelve", "Unshelve the alarm of a variable before its time", ProcedureId::kAlarmUnshelve},
  };
  for (const auto &s : simple) {
    CLI::App *sub = named(*alarm, s.word, s.what, *a);
    operator_flags(sub, *a);
    // Copied out of the table because the table is gone by the time the action runs.
    const ProcedureId procedure = s.procedure;
    sub->callback([&context, a, procedure] {
      context.action = [&context, a, procedure] {
        return act(context, procedure, {a->name, who(*a), a->comment});
      };
    });
  }

  CLI::App *shelve = named(*alarm, "shelve", "Shelve the alarm of a variable for a while", *a);
  shelve->add_option("--for", a->duration, "How long: 90s, 15m, 8h, 2d (at most 30 days)")
      ->type_name("DURATION")
      ->required();
  operator_flags(shelve, *a);
  shelve->callback([&context, a] {
    context.action = [&context, a] {
      // The duration is checked when the action runs, so a bad one ends as a usage error before
      // any call to the server. Only the number of seconds is sent, not the text.
      std::int32_t seconds = 0;
      if (!shelve_seconds(a->duration, seconds))
        return context.usage("--for takes a duration such as 90s, 15m, 8h or 2d");
      return act(context, ProcedureId::kAlarmShelve,
                 {a->name, int_item(seconds), who(*a), a->comment});
    };
  });

  // Both commands call the same procedure; the integer after the name tells them apart, 1 for out
  // of service and 0 for back in service.
  for (const bool out : {true, false}) {
    CLI::App *sub = named(*alarm, out ? "out-of-service" : "in-service",
                          out ? "Take the alarm of a variable out of service"
                              : "Put the alarm of a variable back in service",
                          *a);
    operator_flags(sub, *a);
    sub->callback([&context, a, out] {
      context.action = [&context, a, out] {
        return act(context, ProcedureId::kAlarmOutOfService,
                   {a->name, int_item(out ? 1 : 0), who(*a), a->comment});
      };
    });
  }

  CLI::App *hist = named(*alarm, "history", "Print the recent transitions of an alarm", *a);
  hist->add_flag("--json", a->json, "Print one JSON object per transition");
  hist->callback(
      [&context, a] { context.action = [&context, a] { return history(context, *a); }; });

  CLI::App *alarms = app.add_subcommand(
      "alarms",
      "List the alarms that are active or unacknowledged (or shelved, or out of service)");
  // The flag does two things in list: it is sent with the request as 1 or 0, and it adds the
  // definition in brackets to each text line.
  alarms->add_flag("--all", a->all, "List every alarm defined, with its definition");
  alarms->add_flag("--json", a->json, "Print one JSON array");
  alarms->footer("Examples:\n  varctl alarms\n  varctl alarms --all --json");
  alarms->callback([&context, a] { context.action = [&context, a] { return list(context, *a); }; });
}

}  // namespace varstore::varctl
