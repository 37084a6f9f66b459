// create, update, info, list and id: the definitions of variables.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "batch_run.h"
#include "context.h"
#include "exit_status.h"
#include "help_texts.h"
#include "name_patterns.h"
#include "output.h"
#include "text_width.h"
#include "value_type.h"

namespace varstore::varctl {

namespace {

// Checks that a text fits its field of the definition record.
bool fits(Context &context, const std::string &what, const std::string &text, std::size_t size,
          int *status) {
  // The limit leaves one byte of the field free: with a size of 32, a text of 31 bytes passes and
  // one of 32 is refused. size() counts bytes, so a UTF-8 letter outside ASCII takes two or more
  // of them.
  if (text.size() < size) return true;
  *status = context.usage(what + " has " + std::to_string(text.size()) + " characters; at most " +
                          std::to_string(size - 1) + " fit");
  return false;
}

// Shared by info, list and update, so that their JSON has the same keys for a definition; info and
// list add "value" and "type" to it.
nlohmann::json definition_json(const varstore::Definition &d) {
  return {{"id", d.id},
          {"name", d.name},
          {"desc", d.desc},
          {"initval", d.initval},
          {"persist", d.persist}};
}

// The rule a name broke when the server refused it as a name.
std::string name_cause(int code) {
  // An empty cause makes Context::fail leave that part of the message out.
  return code == VAR_ERR_NAME ? kNameRule : "";
}

// The parser writes into this struct and create() reads it later, when the chosen action runs;
// add_definition_commands keeps it alive in between through a shared pointer.
struct CreateArgs {
  std::string name;
  std::string desc;
  std::string initval;
  bool persist = false;
  bool json = false;
};

// Checks the lengths before it asks for the client, so a text that is too long is reported as
// wrong usage even when no server is running. On success the new id is the whole plain output,
// ready for use in a script.
int create(Context &context, const CreateArgs &a) {
  int status = kExitOk;
  // The chain stops at the first text that does not fit, so one message is printed and status
  // holds its exit status.
  if (!fits(context, "the name", a.name, VAR_NAME_SIZE, &status) ||
      !fits(context, "the description", a.desc, VAR_DESC_SIZE, &status) ||
      !fits(context, "the initial value", a.initval, VAR_TEXT_SIZE, &status)) {
    return status;
  }
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto created = client->create_var(a.name, a.desc, a.initval, a.persist);
  if (!created && created.code == VAR_ERR_UNAVAILABLE) {
    // A running server answers so when its store holds all it may.
    return context.fail("create_var " + a.name, created.code,
                        "the server holds as many variables as it may (see vard --max-variables)");
  }
  // The remaining failures come here; the name rule is added when the server refused the name
  // itself.
  if (!created) return context.fail("create_var " + a.name, created.code, name_cause(created.code));
  if (a.json) {
    print_json({{"id", created.value}, {"name", a.name}});
  } else {
    std::cout << created.value << "\n";
  }
  return kExitOk;
}

// The optionals tell "not given" from "given as empty": --desc '' clears the description, while no
// --desc keeps it. The persist flag needs two fields for the same reason, since one bool could not
// say "leave it as it is".
struct UpdateArgs {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> desc;
  std::optional<std::string> initval;
  bool persist = false;
  bool no_persist = false;
  bool json = false;
};

// Reads the current definition, lays the given fields over it and writes the whole back. Wrong
// usage is found first, before a connection is opened.
int update(Context &context, const UpdateArgs &a) {
  if (!a.name && !a.desc && !a.initval && !a.persist && !a.no_persist) {
    return context.usage("update " + std::to_string(a.id) +
                         ": nothing to change (give --name, --desc, --init, --persist or "
                         "--no-persist)");
  }
  int status = kExitOk;
  // A field that was not given is skipped here, as its optional must not be dereferenced.
  if ((a.name && !fits(context, "the name", *a.name, VAR_NAME_SIZE, &status)) ||
      (a.desc && !fits(context, "the description", *a.desc, VAR_DESC_SIZE, &status)) ||
      (a.initval && !fits(context, "the initial value", *a.initval, VAR_TEXT_SIZE, &status))) {
    return status;
  }
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  // The procedure replaces the whole definition: keep what is not given.
  auto current = client->get_var_info(a.id);
  if (!current) return context.fail("get_var_info " + std::to_string(a.id), current.code);
  varstore::Definition d = current.value;
  // The id of the command line is set on the record, so that the write goes to the variable that
  // was asked for.
  d.id = a.id;
  if (a.name) d.name = *a.name;
  if (a.desc) d.desc = *a.desc;
  if (a.initval) d.initval = *a.initval;
  // With neither flag the value read from the server stays; the parser refuses both together, so
  // the order of these two lines does not matter.
  if (a.persist) d.persist = true;
  if (a.no_persist) d.persist = false;
  const auto updated = client->update_var(d);
  if (!updated) {
    return context.fail("update_var " + std::to_string(a.id), updated.code,
                        name_cause(updated.code));
  }
  if (a.json) print_json(definition_json(d));
  return kExitOk;
}

// Makes two calls, one for the definition and one for the current value. The definition is
// required; a value that can't be read is shown as "-", or null in JSON, unless the server could
// not be reached.
int info(Context &context, std::int32_t id, bool json) {
  int status = kExitOk;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto got = client->get_var_info(id);
  if (!got) return context.fail("get_var_info " + std::to_string(id), got.code);
  varstore::Definition d = got.value;
  d.id = id;
  const auto value = client->getd_var(id);
  // A procedure error on the value alone still leaves a definition worth showing. A timeout or a
  // lost connection ends the command instead, so that it is not mistaken for a variable without a
  // value.
  if (!value && exit_status_for(value.code) == kExitUnreachable) {
    return context.fail("getd_var " + std::to_string(id), value.code);
  }
  if (json) {
    nlohmann::json out = definition_json(d);
    // The type is not asked of the server: value_type derives it from the value's text, so both
    // are null together.
    out["value"] = value ? nlohmann::json(value.value) : nlohmann::json(nullptr);
    out["type"] = value ? nlohmann::json(value_type(value.value)) : nlohmann::json(nullptr);
    print_json(out);
  } else {
    const std::vector<std::vector<std::string>> rows = {
        {"id:", std::to_string(d.id)},
        {"name:", escape_control(d.name)},
        {"desc:", escape_control(d.desc)},
        // The library rewrites it at each save and list: say which it is.
        {"initval:", escape_control(d.initval) +
                         (d.persist ? " (as last written; a persisted variable starts from its "
                                      "kept value)"
                                    : "")},
        {"persist:", d.persist ? "yes" : "no"},
        {"value:", value ? escape_control(value.value) : "-"},
        {"type:", value ? value_type(value.value) : "-"},
    };
    std::cout << format_rows(rows) << std::flush;
  }
  return kExitOk;
}

// Cells longer than this are cut in the table (unless --wide).
constexpr std::size_t kCellWidth = 40;

// Control characters are escaped before the cut, so that the width is measured on the text as it
// is shown and not on the raw value.
std::string cell(const std::string &text, bool wide) {
  const std::string shown = escape_control(text);
  return wide ? shown : cut_to_width(shown, kCellWidth);
}

struct ListArgs {
  std::vector<std::string> patterns;
  bool json = false;
  bool wide = false;
};

// Fetches the definitions, drops those that match no pattern, reads the values of the rest in
// batches and joins the two by position. The order of got.value must therefore stay as it is once
// the reads are queued.
int list(Context &context, const ListArgs &a) {
  for (const std::string &p : a.patterns) {
    // A bad pattern is wrong usage and is reported before the client is opened.
    const std::string error = pattern_error(p);
    if (!error.empty()) return context.usage(error);
  }
  int status = kExitOk;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  auto got = client->get_var_list();
  if (!got) return context.fail("get_var_list", got.code);
  // Filtering comes before the reads are queued, so no value is fetched for a variable that is not
  // shown.
  std::erase_if(got.value,
                [&a](const varstore::Definition &d) { return !matches_any(d.name, a.patterns); });
  const bool json = a.json;
  const bool wide = a.wide;
  // The list holds definitions; the current values are read by id in
  // batches.  A variable that is gone by then shows no value.
  BatchChain chain;
  // Remembers for each definition the batch its read went into and its place there, as a pending
  // result can be looked up only in its own batch. With 1024 calls to a batch, 2,500 variables
  // need at least three. The pointers hold because the chain keeps its batches in place, and chain
  // must outlive this vector.
  std::vector<std::pair<const varstore::Batch *, varstore::Pending<std::string>>> reads;
  for (const varstore::Definition &d : got.value) {
    varstore::Batch &batch = chain.room(1);
    reads.emplace_back(&batch, batch.getd_var(d.id));
  }
  // The chain has already reported the failure, so a call to fail() here would print it twice.
  if (!chain.run(context, "getd_var", &status)) return status;
  std::vector<std::optional<std::string>> values;
  for (const auto &[batch, read] : reads) {
    // A single read may fail without stopping the list. An empty optional is stored for it, which
    // keeps values[i] in step with got.value[i].
    const auto value = batch->result(read);
    values.push_back(value ? std::optional<std::string>(value.value) : std::nullopt);
  }
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < got.value.size(); ++i) {
      nlohmann::json item = definition_json(got.value[i]);
      item["value"] = values[i] ? nlohmann::json(*values[i]) : nlohmann::json(nullptr);
      item["type"] = values[i] ? nlohmann::json(value_type(*values[i])) : nlohmann::json(nullptr);
      out.push_back(std::move(item));
    }
    print_json(out);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < got.value.size(); ++i) {
    const varstore::Definition &d = got.value[i];
    // A missing value shows "-" for both type and value. The type is taken from the whole value,
    // not from the cut cell.
    rows.push_back(
        {std::to_string(d.id), cell(d.name, wide), values[i] ? value_type(*values[i]) : "-",
         values[i] ? cell(*values[i], wide) : "-", d.persist ? "yes" : "no", cell(d.desc, wide)});
  }
  std::cout << format_table({"ID", "NAME", "TYPE", "VALUE", "PERSIST", "DESCRIPTION"}, rows)
            << std::flush;
  return kExitOk;
}

int id(Context &context, const std::string &name, bool json) {
  int status = kExitOk;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto got = client->get_var_id(name);
  if (!got) return context.fail("get_var_id " + name, got.code);
  // The call can succeed with id 0 for a name that has no variable. It is turned into a failed
  // call here, so that a script gets an error status instead of a 0 it might use as an id.
  if (got.value == 0) return context.fail("get_var_id " + name, VAR_ERR_NOT_FOUND);
  if (json) {
    print_json({{"name", name}, {"id", got.value}});
  } else {
    std::cout << got.value << "\n";
  }
  return kExitOk;
}

}  // namespace

// Registers the five subcommands. Parsing runs none of them: a callback stores the command in
// context.action, to be run afterwards. The arguments are held by shared pointers that the lambdas
// copy, because the options write into them after this function has returned; context is held by
// reference and must outlive the action.
void add_definition_commands(CLI::App &app, Context &context) {
  auto create_args = std::make_shared<CreateArgs>();
  CLI::App *c = app.add_subcommand("create", "Create a variable and print its new id");
  c->footer(std::string("Examples:\n"
                        "  varctl create speed --desc 'motor speed' --init 0 --persist\n"
                        "  varctl create label --init=-x-\n"
                        "An initial value that starts with '-' is given with '=': --init=-x-\n") +
            kValueRules);
  c->add_option("NAME", create_args->name, std::string("Name of the variable: ") + kNameRule)
      ->required();
  c->add_option("-d,--desc", create_args->desc,
                "Description, at most 31 characters. Default: empty");
  c->add_option("-i,--init", create_args->initval,
                "Initial value as text, at most 255 characters; its type follows from it as "
                "for set (the rules below). Default: empty (a text)");
  c->add_flag("-p,--persist", create_args->persist,
              "Keep the current value in the variable file across restarts. Default: off");
  c->add_flag("--json", create_args->json, "Print JSON (failures too, on standard error)");
  c->callback([&context, create_args] {
    context.action = [&context, create_args] { return create(context, *create_args); };
  });

  auto update_args = std::make_shared<UpdateArgs>();
  CLI::App *u = app.add_subcommand(
      "update", "Change the definition of variable ID; what is not given stays as it is");
  u->footer(
      "Example:\n"
      "  varctl update 101 --desc 'motor speed, rpm' --persist\n"
      "At least one of the flags is needed; what is not given stays as it is.");
  u->add_option("ID", update_args->id, "Id of the variable")->required();
  // An option bound to a std::optional leaves it empty when the flag is absent, which update()
  // relies on to keep a field.
  u->add_option("-n,--name", update_args->name, std::string("New name: ") + kNameRule);
  u->add_option("-d,--desc", update_args->desc, "New description, at most 31 characters");
  u->add_option("-i,--init", update_args->initval, "New initial value, at most 255 characters");
  // The option is kept in a variable so that --no-persist can exclude it, which turns the two
  // together into a parse error.
  auto *persist = u->add_flag("-p,--persist", update_args->persist, "Persist the value");
  u->add_flag("--no-persist", update_args->no_persist, "Do not persist the value")
      ->excludes(persist);
  u->add_flag("--json", update_args->json,
              "Print the definition as it now is, as info --json does (failures too, on "
              "standard error)");
  u->callback([&context, update_args] {
    context.action = [&context, update_args] { return update(context, *update_args); };
  });

  // Two single values take the place of a struct here; the options bind to the pointed-to objects,
  // and the lambdas share their ownership.
  auto info_id = std::make_shared<std::int32_t>(0);
  auto info_json = std::make_shared<bool>(false);
  CLI::App *i = app.add_subcommand("info", "Show the definition of variable ID");
  i->footer("Example:\n  varctl info 101 --json");
  i->add_option("ID", *info_id, "Id of the variable")->required();
  i->add_flag("--json", *info_json, "Print JSON (failures too, on standard error)");
  i->callback([&context, info_id, info_json] {
    context.action = [&context, info_id, info_json] { return info(context, *info_id, *info_json); };
  });

  auto list_args = std::make_shared<ListArgs>();
  CLI::App *l = app.add_subcommand(
      "list",
      "List the variables (those matching a PATTERN, if any): id, name, type, current value, "
      "persist flag, description");
  l->footer(
      "Examples:\n  varctl list\n  varctl list 'motor_*' speed\n  varctl list --wide\n"
      "  varctl list --json");
  // The positional is not required, so the patterns may be empty, and the whole list is then asked
  // for.
  l->add_option("PATTERN", list_args->patterns,
                "Names of variables, or prefixes ending in '*' (quote them: 'motor_*')");
  l->add_flag("--json", list_args->json,
              "Print JSON: an array of objects (failures too, on standard error)");
  l->add_flag("--wide", list_args->wide,
              "Show long values and descriptions whole. Default: cut at 40 columns");
  l->callback([&context, list_args] {
    context.action = [&context, list_args] { return list(context, *list_args); };
  });

  auto id_name = std::make_shared<std::string>();
  auto id_json = std::make_shared<bool>(false);
  CLI::App *n = app.add_subcommand("id", "Print the id of variable NAME");
  n->footer("Example:\n  varctl id speed");
  n->add_option("NAME", *id_name, "Name of the variable")->required();
  n->add_flag("--json", *id_json, "Print JSON (failures too, on standard error)");
  n->callback([&context, id_name, id_json] {
    context.action = [&context, id_name, id_json] { return id(context, *id_name, *id_json); };
  });
}

}  // namespace varstore::varctl
