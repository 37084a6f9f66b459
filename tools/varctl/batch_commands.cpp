// get NAME... and set NAME=VALUE...: many variables by name in batches (one
// batch for up to 1024 names).
#include <CLI/CLI.hpp>
#include <iostream>

#include "batch_run.h"
#include "exit_status.h"
#include "help_texts.h"
#include "output.h"
#include "view_get.h"

namespace varstore::varctl {

namespace {

// Reads or writes many variables in batches and reports the outcome name by name. get and set work
// in the same steps: check the lengths, queue one call per variable in a BatchChain, run the
// chain, then fetch each result from the batch that queued it. Failures of single variables are
// gathered in Failures, so one bad name does not hide the others, while a failed check or a failed
// run ends the command at once. The parsed words live in shared pointers held by the stored
// actions.
struct Assignment {
  std::string name;
  std::string value;
};

// The first failing call decides the exit status; each failure is said.
class Failures {
 public:
  void add(Context &context, const std::string &what, int code) {
    const int status = context.fail(what, code);
    if (status_ == kExitOk) status_ = status;
  }
  int status() const { return status_; }

 private:
  int status_ = kExitOk;
};

// Refuses names that do not fit the text size, by the message 255 characters at most. It runs
// before anything is queued, so one long name stops the whole command and no other variable is
// touched. The message shows just the first 32 characters of the name.
bool names_travel(Context &context, const std::vector<std::string> &names, int *status) {
  for (const std::string &name : names) {
    if (name.size() >= VAR_TEXT_SIZE) {
      *status = context.usage("the name " + name.substr(0, 32) + "... has " +
                              std::to_string(name.size()) + " characters; at most 255 fit");
      return false;
    }
  }
  return true;
}

int get(Context &context, const std::vector<std::string> &names, bool json) {
  int status = kExitOk;
  if (!names_travel(context, names, &status)) return status;
  BatchChain chain;
  // Each pending result is kept with its batch, because many names can spread over several batches
  // and a result must be asked of the batch that issued it. The pointers require that the chain
  // leaves earlier batches in place as it grows.
  std::vector<std::pair<const varstore::Batch *, varstore::Pending<std::string>>> reads;
  reads.reserve(names.size());
  for (const std::string &name : names) {
    varstore::Batch &batch = chain.room(1);
    reads.emplace_back(&batch, batch.get_var(name));
  }
  // Nothing has been read until the chain has run, so results may be fetched only after this line.
  // If the run fails, no single name is reported.
  if (!chain.run(context, "get_var", &status)) return status;

  std::vector<varstore::Result<std::string>> got;
  got.reserve(names.size());
  for (const auto &read : reads) got.push_back(read.first->result(read.second));
  return report_gets(context, names, got, json, "get_var");
}

}  // namespace

// Defined outside the unnamed namespace so that other ways of reading can share this output. got
// must hold one result for each name, in the same order; what is the call named in front of a
// failed variable.
int report_gets(Context &context, const std::vector<std::string> &names,
                const std::vector<varstore::Result<std::string>> &got, bool json,
                const std::string &what) {
  Failures failures;
  nlohmann::json out = nlohmann::json::array();
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!got[i]) {
      // The failure is reported whatever the output form. In text output the name is then missing
      // from the table; in JSON it gets an entry with its error, but only when several names were
      // asked for.
      failures.add(context, what + " " + names[i], got[i].code);
      if (json && names.size() > 1) {
        out.push_back({{"name", names[i]}, {"error", got[i].word()}, {"code", got[i].code}});
      }
      continue;
    }
    if (json) {
      out.push_back({{"name", names[i]}, {"value", got[i].value}});
    } else if (names.size() == 1) {
      // Control characters escaped, as everywhere in text output: a value
      // must not drive the terminal.  --json gives it as it is.
      std::cout << escape_control(got[i].value) << "\n";
    } else {
      rows.push_back({names[i], escape_control(got[i].value)});
    }
  }
  // A single name prints a bare object, not an array of one. If that name failed, out is empty and
  // no JSON is printed at all.
  if (json && names.size() == 1) {
    if (!out.empty()) print_json(out.front());
  } else if (json) {
    print_json(out);
  } else if (names.size() > 1) {
    std::cout << format_table({"NAME", "VALUE"}, rows);
  }
  std::cout.flush();
  return failures.status();
}

namespace {

// NAME VALUE, or NAME=VALUE... (a name never holds '=').
bool read_assignments(Context &context, const std::vector<std::string> &args,
                      std::vector<Assignment> &out, int *status) {
  // The two-word form needs a first word without '='. "set label x=1" thus stores the text "x=1"
  // in label, while "set a=1 b=2" falls to the other branch and makes two assignments.
  if (args.size() == 2 && args[0].find('=') == std::string::npos) {
    out.push_back({args[0], args[1]});
  } else {
    for (const std::string &arg : args) {
      // Splits at the first '=', so the value may hold more of them: "f=a=b" gives the name f and
      // the value "a=b". "f=" gives an empty value.
      const std::size_t eq = arg.find('=');
      if (eq == std::string::npos) {
        *status = context.usage("'" + arg + "' is not NAME=VALUE");
        return false;
      }
      out.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
  }
  std::vector<std::string> names;
  for (const Assignment &a : out) {
    names.push_back(a.name);
    // Values have the same length limit as names, and they too are checked before the first write
    // is queued.
    if (a.value.size() >= VAR_TEXT_SIZE) {
      *status = context.usage("the value of " + a.name.substr(0, 32) + " has " +
                              std::to_string(a.value.size()) + " characters; at most 255 fit");
      return false;
    }
  }
  return names_travel(context, names, status);
}

// Queues all writes, runs them, then matches results to assignments by index: writes[i] belongs to
// assignments[i]. Without --json a success prints nothing.
int set(Context &context, const std::vector<std::string> &args, bool json) {
  int status = kExitOk;
  std::vector<Assignment> assignments;
  if (!read_assignments(context, args, assignments, &status)) return status;
  BatchChain chain;
  std::vector<std::pair<const varstore::Batch *, varstore::Pending<varstore::Status>>> writes;
  for (const Assignment &a : assignments) {
    varstore::Batch &batch = chain.room(1);
    writes.emplace_back(&batch, batch.set_var(a.name, a.value));
  }
  if (!chain.run(context, "set_var", &status)) return status;

  Failures failures;
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const auto done = writes[i].first->result(writes[i].second);
    // A failed write is reported, and it also appears in the JSON array, which lists successes and
    // failures alike.
    if (!done) failures.add(context, "set_var " + assignments[i].name, done.code);
    out.push_back({{"name", assignments[i].name}, {"result", done.word()}, {"code", done.code}});
  }
  if (json) print_json(out);
  std::cout.flush();
  return failures.status();
}

}  // namespace

void add_batch_commands(CLI::App &app, Context &context) {
  // The parser writes into these objects after this function has returned. The callbacks share
  // ownership, which keeps them alive until the action has run.
  auto names = std::make_shared<std::vector<std::string>>();
  auto get_json = std::make_shared<bool>(false);
  CLI::App *g = app.add_subcommand(
      "get",
      "Print the value of variable NAME; of several names, a table of names and values, read "
      "in one batch");
  g->add_option("NAME", *names, "Names of the variables")->required();
  g->footer(
      "Examples:\n  varctl get speed\n  varctl get speed ready --json\n"
      "Integers print as %d, reals with eight decimals (2.50000000), texts as stored.");
  g->add_flag("--json", *get_json,
              "Print JSON: an object for one name, else an array of objects (with error and "
              "code for a name that failed)");
  auto get_view = std::make_shared<bool>(false);
  g->add_flag("--view", *get_view,
              "Read through the shared view of the server on this machine (its local endpoint "
              "hands it over; vard's own user only, unless --view-allow-user): no call");
  g->callback([&context, names, get_json, get_view] {
    context.action = [&context, names, get_json, get_view] {
      // Both ways of reading take the same names and JSON flag; --view only decides which one
      // runs.
      return *get_view ? view_get(context, *names, *get_json) : get(context, *names, *get_json);
    };
  });

  // The first word apart from the rest: a '--' after NAME then still
  // belongs to set (set label -- -x-), as a positional that wants more.
  auto first = std::make_shared<std::string>();
  auto rest = std::make_shared<std::vector<std::string>>();
  auto set_json = std::make_shared<bool>(false);
  CLI::App *s = app.add_subcommand(
      "set",
      "Set variable NAME to VALUE (set NAME VALUE), or several at once in one batch "
      "(set NAME=VALUE NAME=VALUE ...); the type of each value follows from its text");
  s->add_option("ASSIGNMENT", *first, "NAME, or the first NAME=VALUE")->required();
  s->add_option("VALUE", *rest, "VALUE, or more NAME=VALUE; values of at most 255 characters");
  s->footer(std::string("Examples:\n"
                        "  varctl set speed 1500\n"
                        "  varctl set speed=1500 ready=1\n"
                        "  varctl set label -- -x-\n") +
            kValueRules);
  s->add_flag("--json", *set_json, "Print the result of each assignment as a JSON array");
  s->callback([&context, first, rest, set_json] {
    context.action = [&context, first, rest, set_json] {
      // Joins the first word and the rest again, in the order typed, because read_assignments
      // decides on the form from the full list.
      std::vector<std::string> args{*first};
      args.insert(args.end(), rest->begin(), rest->end());
      return set(context, args, *set_json);
    };
  });
}

}  // namespace varstore::varctl
