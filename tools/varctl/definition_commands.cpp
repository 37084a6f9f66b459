// create, update, info, list and id: the definitions of variables.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "context.hpp"
#include "exit_status.hpp"
#include "output.hpp"

namespace varctl {

namespace {

// Checks that a text fits its field of the definition record.
bool fits(Context &context, const std::string &what, const std::string &text, std::size_t size,
          int *status) {
  if (text.size() < size) return true;
  *status = context.usage(what + " has " + std::to_string(text.size()) + " characters; at most " +
                          std::to_string(size - 1) + " fit");
  return false;
}

nlohmann::json definition_json(const varstore::Definition &d) {
  return {{"id", d.id},
          {"name", d.name},
          {"desc", d.desc},
          {"initval", d.initval},
          {"persist", d.persist}};
}

struct CreateArgs {
  std::string name;
  std::string desc;
  std::string initval;
  bool persist = false;
  bool json = false;
};

int create(Context &context, const CreateArgs &a) {
  int status = kExitOk;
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
    return context.fail("create_var " + a.name +
                            " (the server holds as many variables as it "
                            "may: see vard --max-variables)",
                        created.code);
  }
  if (!created) return context.fail("create_var " + a.name, created.code);
  if (a.json) {
    print_json({{"id", created.value}, {"name", a.name}});
  } else {
    std::cout << created.value << "\n";
  }
  return kExitOk;
}

struct UpdateArgs {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> desc;
  std::optional<std::string> initval;
  bool persist = false;
  bool no_persist = false;
};

int update(Context &context, const UpdateArgs &a) {
  int status = kExitOk;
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
  d.id = a.id;
  if (a.name) d.name = *a.name;
  if (a.desc) d.desc = *a.desc;
  if (a.initval) d.initval = *a.initval;
  if (a.persist) d.persist = true;
  if (a.no_persist) d.persist = false;
  const auto updated = client->update_var(d);
  if (!updated) return context.fail("update_var " + std::to_string(a.id), updated.code);
  return kExitOk;
}

int info(Context &context, std::int32_t id, bool json) {
  int status = kExitOk;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto got = client->get_var_info(id);
  if (!got) return context.fail("get_var_info " + std::to_string(id), got.code);
  const varstore::Definition &d = got.value;
  if (json) {
    print_json(definition_json(d));
  } else {
    std::cout << "id:       " << d.id << "\n"
              << "name:     " << escape_control(d.name) << "\n"
              << "desc:     " << escape_control(d.desc) << "\n"
              << "initval:  " << escape_control(d.initval) << "\n"
              << "persist:  " << (d.persist ? "yes" : "no") << "\n";
  }
  return kExitOk;
}

int list(Context &context, bool json) {
  int status = kExitOk;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto got = client->get_var_list();
  if (!got) return context.fail("get_var_list", got.code);
  // The list holds definitions; each current value is read by id.  A
  // variable that is gone by then shows no value.
  std::vector<std::optional<std::string>> values;
  for (const varstore::Definition &d : got.value) {
    const auto value = client->getd_var(d.id);
    if (!value && exit_status_for(value.code) == kExitUnreachable) {
      return context.fail("getd_var " + std::to_string(d.id), value.code);
    }
    values.push_back(value ? std::optional<std::string>(value.value) : std::nullopt);
  }
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < got.value.size(); ++i) {
      nlohmann::json item = definition_json(got.value[i]);
      item["value"] = values[i] ? nlohmann::json(*values[i]) : nlohmann::json(nullptr);
      out.push_back(std::move(item));
    }
    print_json(out);
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < got.value.size(); ++i) {
    const varstore::Definition &d = got.value[i];
    rows.push_back({std::to_string(d.id), escape_control(d.name),
                    values[i] ? escape_control(*values[i]) : "-", d.persist ? "yes" : "no",
                    escape_control(d.desc)});
  }
  std::cout << format_table({"ID", "NAME", "VALUE", "PERSIST", "DESCRIPTION"}, rows);
  return kExitOk;
}

int id(Context &context, const std::string &name, bool json) {
  int status = kExitOk;
  varstore::Client *client = context.client(&status);
  if (client == nullptr) return status;
  const auto got = client->get_var_id(name);
  if (!got) return context.fail("get_var_id " + name, got.code);
  if (got.value == 0) return context.fail("get_var_id " + name, VAR_ERR_NOT_FOUND);
  if (json) {
    print_json({{"name", name}, {"id", got.value}});
  } else {
    std::cout << got.value << "\n";
  }
  return kExitOk;
}

}  // namespace

void add_definition_commands(CLI::App &app, Context &context) {
  auto create_args = std::make_shared<CreateArgs>();
  CLI::App *c = app.add_subcommand("create", "Create a variable and print its new id");
  c->add_option("NAME", create_args->name,
                "Name: a letter or _, then letters, digits or _; "
                "at most 31 characters")
      ->required();
  c->add_option("-d,--desc", create_args->desc, "Description, at most 31 characters");
  c->add_option("-i,--init", create_args->initval,
                "Initial value as text (integer, real or text), at most 255 characters");
  c->add_flag("-p,--persist", create_args->persist,
              "Keep the current value in the variable file across restarts");
  c->add_flag("--json", create_args->json, "Print JSON");
  c->callback([&context, create_args] {
    context.action = [&context, create_args] { return create(context, *create_args); };
  });

  auto update_args = std::make_shared<UpdateArgs>();
  CLI::App *u = app.add_subcommand(
      "update", "Change the definition of variable ID; what is not given stays as it is");
  u->add_option("ID", update_args->id, "Id of the variable")->required();
  u->add_option("-n,--name", update_args->name, "New name");
  u->add_option("-d,--desc", update_args->desc, "New description");
  u->add_option("-i,--init", update_args->initval, "New initial value");
  auto *persist = u->add_flag("-p,--persist", update_args->persist, "Persist the value");
  u->add_flag("--no-persist", update_args->no_persist, "Do not persist the value")
      ->excludes(persist);
  u->callback([&context, update_args] {
    context.action = [&context, update_args] { return update(context, *update_args); };
  });

  auto info_id = std::make_shared<std::int32_t>(0);
  auto info_json = std::make_shared<bool>(false);
  CLI::App *i = app.add_subcommand("info", "Show the definition of variable ID");
  i->add_option("ID", *info_id, "Id of the variable")->required();
  i->add_flag("--json", *info_json, "Print JSON");
  i->callback([&context, info_id, info_json] {
    context.action = [&context, info_id, info_json] { return info(context, *info_id, *info_json); };
  });

  auto list_json = std::make_shared<bool>(false);
  CLI::App *l = app.add_subcommand(
      "list", "List every variable: id, name, current value, persist flag, description");
  l->add_flag("--json", *list_json, "Print JSON: an array of objects");
  l->callback([&context, list_json] {
    context.action = [&context, list_json] { return list(context, *list_json); };
  });

  auto id_name = std::make_shared<std::string>();
  auto id_json = std::make_shared<bool>(false);
  CLI::App *n = app.add_subcommand("id", "Print the id of variable NAME");
  n->add_option("NAME", *id_name, "Name of the variable")->required();
  n->add_flag("--json", *id_json, "Print JSON");
  n->callback([&context, id_name, id_json] {
    context.action = [&context, id_name, id_json] { return id(context, *id_name, *id_json); };
  });
}

}  // namespace varctl
