#include "procedure_calls.h"

#include <initializer_list>
#include <span>

namespace varstore::client {

namespace {

using common::ItemEntry;
using common::ItemKind;
using common::procedure_entry;

// One argument of a call, put as the kind of its item in the catalog.
struct Arg {
  Arg(std::int32_t n) : number(n) {}  // NOLINT: arguments read as the call's own
  Arg(const char *t) : text(t) {}     // NOLINT
  std::int32_t number = 0;
  const char *text = nullptr;
};

// Makes the call of `procedure` from its arguments in the catalog's order;
// VAR_ERR_PARAM when a text does not fit the field of its item.
int make_call(Procedure procedure, std::initializer_list<Arg> args, MessageList &out) {
  const auto &items = procedure_entry(procedure).request;
  if (args.size() != items.size()) return VAR_ERR_PARAM;
  const Arg *arg = args.begin();
  for (const ItemEntry &item : items) {
    if (item.kind != ItemKind::kInt32 && !fits(arg->text, item.field)) return VAR_ERR_PARAM;
    ++arg;
  }
  Request request(out, procedure_name(procedure));
  arg = args.begin();
  for (const ItemEntry &item : items) {
    if (item.kind == ItemKind::kInt32) {
      request.int32(arg->number);
    } else if (item.kind == ItemKind::kText) {
      request.text(arg->text);
    } else {
      request.text_block(arg->text);
    }
    ++arg;
  }
  request.done();
  return VAR_OK;
}

// Reads a text item into a string (at most 255 bytes, no NUL).
bool read_text(ReplyReader &reader, std::string &text) {
  char value[VAR_TEXT_SIZE];
  if (!reader.text(value, sizeof(value))) return false;
  text = value;
  return true;
}

// Reads a named item of a definition into its field of the record.  A
// record loaded from a file may fill a field without a NUL.
bool read_record_item(ReplyReader &reader, const ItemEntry &item, var_info &r) {
  if (item.name == "name") return reader.field(r.name, sizeof(r.name));
  if (item.name == "desc") return reader.field(r.desc, sizeof(r.desc));
  if (item.name == "initval") return reader.field(r.initval, sizeof(r.initval));
  if (item.name == "id") return reader.int32(r.id);
  if (item.name == "persist") return reader.int32(r.persist);
  return false;
}

// The items after the result (or all, for a procedure without one): the
// id of create_var and get_var_id, the value of get_var and getd_var, the
// record of get_var_info and the count before a repeated group.
bool read_fixed_items(std::span<const ItemEntry> items, ReplyReader &reader, Outcome &outcome,
                      std::int32_t &count) {
  var_info record{};
  bool in_record = false;
  for (const ItemEntry &item : items) {
    bool read;
    if (item.name == "count") {
      read = reader.int32(count);
    } else if (item.name == "id") {
      read = reader.int32(outcome.number);
    } else if (item.name == "value") {
      read = read_text(reader, outcome.text);
    } else {
      read = read_record_item(reader, item, record);
      in_record = true;
    }
    if (!read) return false;
  }
  if (in_record) outcome.records.assign(1, record);
  return true;
}

// The repeated groups: the records of get_var_list, the pairs of
// get_status.  The count must match the frames that came before it sizes
// anything.
bool read_groups(const common::ProcedureEntry &entry, std::string_view reply,
                 std::size_t read_so_far, std::int32_t count, ReplyReader &reader,
                 Outcome &outcome) {
  const std::size_t per_group = entry.repeated.size();
  if (count < 0 ||
      FrameCursor::count(reply) != read_so_far + per_group * static_cast<std::size_t>(count))
    return false;
  const auto n = static_cast<std::size_t>(count);
  const bool records = entry.group == "variables";
  if (records) {
    outcome.records.assign(n, var_info{});
  } else {
    outcome.texts.resize(per_group * n);
  }
  for (std::size_t g = 0; g < n; ++g) {
    for (std::size_t i = 0; i < per_group; ++i) {
      const bool read = records ? read_record_item(reader, entry.repeated[i], outcome.records[g])
                                : read_text(reader, outcome.texts[g * per_group + i]);
      if (!read) return false;
    }
  }
  return true;
}

// Reads the items after a status of 0; false when they do not match.
bool read_items(Procedure procedure, std::string_view reply, Outcome &outcome) {
  const common::ProcedureEntry &entry = procedure_entry(procedure);
  ReplyReader reader(reply);
  std::span<const ItemEntry> fixed = entry.reply;
  outcome.code = VAR_OK;
  if (entry.has_result) {
    if (!reader.int32(outcome.code)) return false;
    if (outcome.code != VAR_OK) return reader.finished();
    fixed = fixed.subspan(1);
  }
  std::int32_t count = 0;
  if (!read_fixed_items(fixed, reader, outcome, count)) return false;
  if (!entry.repeated.empty() &&
      !read_groups(entry, reply, 1 + entry.reply.size(), count, reader, outcome))
    return false;
  return reader.finished();
}

// The null test must stay first, since the later operands dereference info.
bool definition_fits(const var_info *info) {
  return info != nullptr && fits(info->name, sizeof(info->name)) &&
         fits(info->desc, sizeof(info->desc)) && fits(info->initval, sizeof(info->initval));
}

}  // namespace

const char *procedure_name(Procedure procedure) {
  // The catalog's names are literals, so each is NUL-terminated.
  return procedure_entry(procedure).name.data();
}

int create_var_call(const var_info *info, MessageList &out) {
  if (!definition_fits(info)) return VAR_ERR_PARAM;
  return make_call(Procedure::kCreateVar, {info->name, info->desc, info->initval, info->persist},
                   out);
}

int update_var_call(const var_info *info, MessageList &out) {
  if (!definition_fits(info)) return VAR_ERR_PARAM;
  return make_call(Procedure::kUpdateVar,
                   {info->id, info->name, info->desc, info->initval, info->persist}, out);
}

int get_var_info_call(std::int32_t id, MessageList &out) {
  return make_call(Procedure::kGetVarInfo, {id}, out);
}

int get_var_list_call(MessageList &out) {
  return make_call(Procedure::kGetVarList, {}, out);
}

int get_var_id_call(const char *name, MessageList &out) {
  return make_call(Procedure::kGetVarId, {name}, out);
}

int set_var_call(const char *name, const char *value, MessageList &out) {
  return make_call(Procedure::kSetVar, {name, value}, out);
}

int get_var_call(const char *name, MessageList &out) {
  return make_call(Procedure::kGetVar, {name}, out);
}

int wait_int_var_call(const char *name, std::int32_t expected, MessageList &out) {
  return make_call(Procedure::kWaitIntVar, {name, expected}, out);
}

int setd_var_call(std::int32_t id, const char *value, MessageList &out) {
  return make_call(Procedure::kSetdVar, {id, value}, out);
}

int getd_var_call(std::int32_t id, MessageList &out) {
  return make_call(Procedure::kGetdVar, {id}, out);
}

int waitd_int_var_call(std::int32_t id, std::int32_t expected, MessageList &out) {
  return make_call(Procedure::kWaitdIntVar, {id, expected}, out);
}

int get_status_call(MessageList &out) {
  return make_call(Procedure::kGetStatus, {}, out);
}

int read_reply(Procedure procedure, std::string_view reply, Outcome &outcome) {
  outcome = Outcome{};
  FrameCursor frames(reply);
  std::string_view status_frame;
  if (!frames.next(status_frame) || status_frame.size() != common::kInt32Size)
    return outcome.code = VARC_ERR_PROTOCOL;
  const std::int32_t status = decode_int32(status_frame);
  if (status == common::kStatusUnknownProcedure) return outcome.code = VARC_ERR_NO_PROCEDURE;
  if (status != 0) return outcome.code = status;
  if (!read_items(procedure, reply, outcome)) {
    outcome = Outcome{};
    outcome.code = VARC_ERR_PROTOCOL;
  }
  return outcome.code;
}

}  // namespace varstore::client
