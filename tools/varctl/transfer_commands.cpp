// export and import: the definitions and values of a whole store (or of
// the names with given prefixes) as a readable file, and back.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include "batch_run.h"
#include "exit_status.h"
#include "output.h"
#include "store_records.h"
#include "value_type.h"

namespace varstore::varctl {

namespace {

// An empty list lets every name through. A name shorter than the prefix doesn't match, because
// compare then sees only the shorter text.
bool has_prefix(const std::string &name, const std::vector<std::string> &prefixes) {
  if (prefixes.empty()) return true;
  for (const std::string &p : prefixes) {
    if (name.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

// The variables of the store as records (definition from get_var_info,
// which holds the initial value as stored, and the current value), read in
// batches after the list.  False after a reported failure.
bool read_store(Context &context, const std::vector<std::string> &prefixes,
                std::vector<StoreRecord> &out, int *status) {
  varstore::Client *client = context.client(status);
  // context.client has been given status, so the caller returns that value as it stands.
  if (client == nullptr) return false;
  const auto list = client->get_var_list();
  if (!list) {
    *status = context.fail("get_var_list", list.code);
    return false;
  }
  // The handles of one variable's two calls, and the batch that holds their results once the chain
  // has run. The pointer must stay valid while later calls of chain.room extend the chain.
  struct Read {
    const varstore::Batch *batch;
    varstore::Pending<varstore::Definition> info;
    varstore::Pending<std::string> value;
  };
  BatchChain chain;
  std::vector<Read> reads;
  for (const varstore::Definition &d : list.value) {
    if (!has_prefix(d.name, prefixes)) continue;
    // Room for both calls is requested at once, because the definition and the value are later
    // looked up in the same batch.
    varstore::Batch &batch = chain.room(2);
    reads.push_back({&batch, batch.get_var_info(d.id), batch.getd_var(d.id)});
  }
  if (!chain.run(context, "get_var_info", status)) return false;
  for (const Read &r : reads) {
    const auto info = r.batch->result(r.info);
    const auto value = r.batch->result(r.value);
    // One failed call fails the whole read, for example when a variable vanished after the list
    // was taken. Records may already be in out by then; both callers give up without using them.
    if (!info || !value) {
      *status = context.fail("get_var_info", info ? value.code : info.code);
      return false;
    }
    const varstore::Definition &d = info.value;
    // The type is derived from the printed value, not taken from the definition.
    out.push_back(
        {d.id, d.name, value_type(value.value), d.persist, d.desc, d.initval, value.value});
  }
  return true;
}

// Reads everything before it writes anything, so a failed read leaves standard output empty.
int export_store(Context &context, const std::vector<std::string> &prefixes, bool json, bool raw) {
  int status = kExitOk;
  std::vector<StoreRecord> records;
  if (!read_store(context, prefixes, records, &status)) return status;
  try {
    // The text is built completely before the stream gets it. An exception from the JSON library,
    // which refuses to write invalid UTF-8, therefore leaves no half-written export behind.
    std::cout << format_records(records, json ? RecordFormat::kJsonLines : RecordFormat::kCsv, raw);
  } catch (const nlohmann::json::exception &) {
    return context.failure(
        "export: a value or description is not UTF-8 text, which JSON cannot hold; export --csv "
        "keeps every byte",
        kExitProcedureError);
  }
  std::cout.flush();
  return kExitOk;
}

// Filled by the command line parse and read when the action runs. Without update_definitions, a
// definition that differs is reported but kept.
struct ImportArgs {
  std::string file;
  bool dry_run = false;
  bool update_definitions = false;
  bool raw = false;
  bool json = false;
};

// Puts the whole input into text, or returns false with a message in error for the caller to
// escape and print.
bool read_input(const std::string &file, std::string &text, std::string &error) {
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  // Binary mode keeps line ends and other bytes as they are in the file.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  // Inserting an empty file sets the fail bit of the string stream, but str() is then simply
  // empty, so an empty file counts as read and the parser decides about it.
  all << in.rdbuf();
  text = all.str();
  return true;
}

// What import does for one record of the file.
struct Step {
  // Points into the parsed records, which must outlive the steps.
  const ReadRecord *in = nullptr;
  // The name is not in the store. Such a step also has set, and never update.
  bool create = false;
  std::vector<std::string> changed;  // definition fields that differ
  // True only if fields differ and --update-definitions was given.
  bool update = false;
  // True with every create and every update; otherwise only when the two values are not stored
  // alike.
  bool set = false;
  varstore::Definition definition;  // as it will be
  // The value before the import; stays empty for a create.
  std::string old_value;
};

std::string quoted(const std::string &text) {
  return "'" + escape_control(text) + "'";
}

// "differs" names the differing fields even when the definition is kept, so a reader must look at
// "update" to know whether they are replaced. A new variable has no "old_value".
nlohmann::json step_json(const Step &s) {
  nlohmann::json out = {{"line", s.in->line},  {"name", s.in->record.name},
                        {"create", s.create},  {"update", s.update},
                        {"set", s.set},        {"value", s.in->record.value},
                        {"differs", s.changed}};
  if (!s.create) out["old_value"] = s.old_value;
  return out;
}

std::string step_text(const Step &s) {
  const std::string &name = s.in->record.name;
  std::string text = "line " + std::to_string(s.in->line) + ": ";
  if (s.create) return text + "create " + name + " = " + quoted(s.in->record.value);
  std::string fields;
  for (const std::string &f : s.changed) fields += (fields.empty() ? "" : ", ") + f;
  if (s.update) text += "update " + name + " (" + fields + ")" + (s.set ? "; " : "");
  if (s.set) {
    text += "set " + name + ": " + quoted(s.old_value) + " -> " + quoted(s.in->record.value);
  }
  // A kept definition is mentioned even if the value is not set either, so that the difference
  // doesn't go unnoticed.
  if (!s.update && !s.changed.empty()) {
    text += (s.set ? "; " : "") + std::string("definition of ") + name + " differs (" + fields +
            "), kept: --update-definitions replaces it";
  }
  return text;
}

// Compares the file with the store and decides every step.
bool plan(Context &context, const std::vector<ReadRecord> &records, bool update_definitions,
          std::vector<Step> &steps, int *status) {
  std::vector<StoreRecord> current;
  // The empty prefix list reads the whole store, since the file may name any variable.
  if (!read_store(context, {}, current, status)) return false;
  std::unordered_map<std::string, const StoreRecord *> by_name;  // a file may be long
  // The map points into current, which is complete by now and must not grow while the map is in
  // use. The steps copy what they need, so nothing refers to current after the return.
  for (const StoreRecord &c : current) by_name.emplace(c.name, &c);
  for (const ReadRecord &r : records) {
    Step s;
    s.in = &r;
    const StoreRecord &want = r.record;
    const auto at = by_name.find(want.name);
    if (at == by_name.end()) {
      s.create = true;
      s.set = true;
      // Fields that the file lacks get defaults: a line with only the name speed and the value 5
      // creates it with an empty description, initial value 5 and persist off. The id stays 0 and
      // is not passed to create_var.
      s.definition = {0, want.name, r.has_description ? want.description : "",
                      r.has_initval ? want.initval : want.value, r.has_persist && want.persist};
      steps.push_back(std::move(s));
      continue;
    }
    const StoreRecord *found = at->second;
    // Starts from the stored definition, id included, so that a field the file doesn't have keeps
    // its stored content when update_var sends the whole definition.
    s.definition = {found->id, found->name, found->description, found->initval, found->persist};
    if (r.has_description && want.description != found->description) {
      s.changed.push_back("description");
      s.definition.desc = want.description;
    }
    // Compares the exact text, whereas the value below goes through stored_alike.
    if (r.has_initval && want.initval != found->initval) {
      s.changed.push_back("initval");
      s.definition.initval = want.initval;
    }
    if (r.has_persist && want.persist != found->persist) {
      s.changed.push_back("persist");
      s.definition.persist = want.persist;
    }
    s.update = update_definitions && !s.changed.empty();
    s.old_value = found->value;
    // An update always brings a set with it. Without one, a file's 2.5 against a stored 2.50000000
    // is no change.
    s.set = s.update || !stored_alike(want.value, found->value);
    steps.push_back(std::move(s));
  }
  return true;
}

// Works in stages: read, parse, plan, queue, then run. Wrong input or an unreadable store ends it
// before any changing call is run.
int import_store(Context &context, const ImportArgs &a) {
  std::string text;
  std::string error;
  // A file's bytes reach the terminal only escaped, as in the tables: a
  // crafted file could otherwise send it control sequences.
  if (!read_input(a.file, text, error)) {
    return context.failure("import: " + escape_control(error), kExitUsage);
  }
  const auto records = parse_records(text, error, a.raw);
  if (!records) {
    return context.failure(
        "import " + escape_control(a.file) + ": " + escape_control(error) + "; nothing was changed",
        kExitUsage);
  }
  int status = kExitOk;
  std::vector<Step> steps;
  if (!plan(context, *records, a.update_definitions, steps, &status)) return status;

  // Calls are queued for a dry run as well, which returns before chain.run. This depends on queued
  // calls having no effect until then.
  BatchChain chain;
  // The step pointer leads into steps, which must not change size once this list is being filled.
  struct Issued {
    const Step *step;
    const varstore::Batch *batch;                    // where its calls are
    std::vector<std::pair<std::string, int>> calls;  // what, index
  };
  std::vector<Issued> issued;
  int created = 0, updated = 0, set = 0, unchanged = 0;
  for (const Step &s : steps) {
    // A step queues at most two calls, create and set or update and set, so room for three is
    // enough to keep them in one batch.
    varstore::Batch &batch = chain.room(3);
    Issued i{&s, &batch, {}};
    const StoreRecord &want = s.in->record;
    // The create is queued ahead of the set below, which addresses the variable by name and needs
    // it to exist.
    if (s.create) {
      const varstore::Definition &d = s.definition;
      i.calls.emplace_back("create_var",
                           batch.create_var(d.name, d.desc, d.initval, d.persist).index);
      ++created;
    }
    if (s.update) {
      i.calls.emplace_back("update_var", batch.update_var(s.definition).index);
      ++updated;
    }
    if (s.set) {
      i.calls.emplace_back("set_var", batch.set_var(want.name, want.value).index);
      // A create's own set is not counted, but an update's is: one create, one update and one
      // plain set give created 1, updated 1, set 2.
      if (!s.create) ++set;
    }
    // A kept definition that differs still counts as unchanged, but the next test lets it into the
    // list so that the user hears of it.
    if (!s.create && !s.update && !s.set) ++unchanged;
    if (!s.create && !s.update && !s.set && s.changed.empty()) continue;
    issued.push_back(std::move(i));
  }
  // Shared by the dry run and the real run, which therefore report in the same form. The counts
  // were taken while queuing, so they are ready before anything runs.
  const auto summary = [&] {
    nlohmann::json out = {{"dry_run", a.dry_run},
                          {"created", created},
                          {"updated", updated},
                          {"set", set},
                          {"unchanged", unchanged}};
    nlohmann::json steps = nlohmann::json::array();
    for (const Issued &i : issued) steps.push_back(step_json(*i.step));
    out["steps"] = std::move(steps);
    print_json(out);
  };
  if (a.dry_run) {
    if (a.json) {
      summary();
      return kExitOk;
    }
    for (const Issued &i : issued) std::cout << step_text(*i.step) << "\n";
    std::cout << "dry run: would create " << created << ", update " << updated << ", set " << set
              << "; " << unchanged << " unchanged; nothing was changed\n";
    std::cout.flush();
    return kExitOk;
  }
  // This failure concerns the chain as a whole; the codes of single calls are looked at below.
  if (!chain.run(context, "import", &status)) return status;
  int first_failure = kExitOk;
  for (const Issued &i : issued) {
    // Flushed at once, so that the step's line is out before any failure reported for it.
    if (!a.json) std::cout << step_text(*i.step) << "\n" << std::flush;
    for (const auto &[what, index] : i.calls) {
      const int code = i.batch->code(index);
      if (code == VAR_OK) continue;
      const int failed = context.fail(
          "line " + std::to_string(i.step->in->line) + ": " + what + " " + i.step->in->record.name,
          code);
      // The exit status is that of the first failed call; the loop goes on, so later failures are
      // reported too.
      if (first_failure == kExitOk) first_failure = failed;
    }
  }
  if (a.json) {
    summary();
    return first_failure;
  }
  std::cout << "created " << created << ", updated " << updated << ", set " << set << "; "
            << unchanged << " unchanged\n";
  std::cout.flush();
  return first_failure;
}

}  // namespace

void add_transfer_commands(CLI::App &app, Context &context) {
  // The options write into these objects during the parse, after this function has returned.
  // Shared pointers held by the callback keep them alive.
  auto prefixes = std::make_shared<std::vector<std::string>>();
  auto json = std::make_shared<bool>(false);
  CLI::App *e = app.add_subcommand(
      "export",
      "Write the definitions and current values of the variables (those whose names start "
      "with a PREFIX, if any) to standard output: CSV with the header "
      "id,name,type,persist,description,initval,value, or JSON lines");
  e->add_option("PREFIX", *prefixes, "Export only names that start with one of these");
  e->footer(
      "Examples:\n  varctl export > store.csv\n  varctl export motor_ --json\n"
      "  varctl export --raw > store.csv   (for a reader that is no spreadsheet)");
  // export_store never gets this flag, as CSV is what it writes without --json. It exists so that
  // --csv can be given, and be refused next to --json.
  auto csv = std::make_shared<bool>(false);
  auto *csv_flag = e->add_flag("--csv", *csv, "CSV (the default)");
  auto *json_flag =
      e->add_flag("--json", *json, "JSON lines: one object per variable")->excludes(csv_flag);
  auto raw = std::make_shared<bool>(false);
  e->add_flag("--raw", *raw,
              "CSV: write every field as it is.  Without it a text that a spreadsheet would run "
              "as a formula (it starts with = + - @ TAB or CR and is not a number) gets a "
              "leading ', which import takes away again")
      ->excludes(json_flag);
  // The callback holds every flag's value, so that each outlives the parse.
  e->callback([&context, prefixes, json, raw, csv] {
    // Only stores the work: the export itself starts when context.action is called, not during the
    // parse.
    context.action = [&context, prefixes, json, raw] {
      return export_store(context, *prefixes, *json, *raw);
    };
  });

  auto args = std::make_shared<ImportArgs>();
  CLI::App *i = app.add_subcommand(
      "import",
      "Read a file written by export (or by hand): create the variables that are missing and "
      "set the values of the others.  The whole file is checked first: when any line is wrong, "
      "nothing is changed and the error names the line");
  // args lives on in the callback below, which makes it safe to bind its members here.
  i->add_option("FILE", args->file,
                "CSV or JSON lines (told apart by the first character); - is "
                "standard input")
      ->required();
  i->add_flag("--dry-run", args->dry_run, "Print what would change, change nothing");
  i->add_flag("--raw", args->raw,
              "CSV: take every field as it is (a file written by export --raw); without it the "
              "' that export puts before a formula is taken away");
  i->add_flag("--update-definitions", args->update_definitions,
              "Also replace descriptions, initial values and persist flags that differ");
  i->add_flag("--json", args->json,
              "Print one JSON object: the counts (created, updated, set, unchanged), dry_run, and "
              "each step (line, name, create, update, set, value, old_value, differs)");
  i->footer(
      "Examples:\n  varctl import --dry-run store.csv\n  varctl import store.csv\n"
      "  varctl export motor_ | varctl import --update-definitions -\n"
      "A value in a JSON line may be a text or a number ({\"name\":\"speed\",\"value\":5}).");
  i->callback([&context, args] {
    context.action = [&context, args] { return import_store(context, *args); };
  });
}

}  // namespace varstore::varctl
