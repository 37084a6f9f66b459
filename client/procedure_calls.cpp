#include "procedure_calls.h"

namespace varstore::client {

namespace {

bool definition_fits(const var_info *info) {
  return info != nullptr && fits(info->name, sizeof(info->name)) &&
         fits(info->desc, sizeof(info->desc)) && fits(info->initval, sizeof(info->initval));
}

// Reads a text item into a string (at most 255 bytes, no NUL).
bool read_text(ReplyReader &reader, std::string &text) {
  char value[VAR_TEXT_SIZE];
  if (!reader.text(value, sizeof(value))) return false;
  text = value;
  return true;
}

bool read_record(ReplyReader &reader, var_info &r, bool with_id) {
  // A record loaded from a file may fill a field without a NUL.
  return reader.field(r.name, sizeof(r.name)) && reader.field(r.desc, sizeof(r.desc)) &&
         reader.field(r.initval, sizeof(r.initval)) && (!with_id || reader.int32(r.id)) &&
         reader.int32(r.persist);
}

bool read_list(const Frames &reply, ReplyReader &reader, Outcome &outcome) {
  std::int32_t n = 0;
  constexpr std::size_t kFramesPerRecord = 5;
  // The count must match the frames that came, before it sizes anything.
  if (!reader.int32(n) || n < 0 ||
      reply.size() != 2 + kFramesPerRecord * static_cast<std::size_t>(n)) {
    return false;
  }
  outcome.records.assign(static_cast<std::size_t>(n), var_info{});
  for (var_info &r : outcome.records) {
    if (!read_record(reader, r, true)) return false;
  }
  return true;
}

// get_status after its result: a count, then that many pairs of texts.
bool read_pairs(const Frames &reply, ReplyReader &reader, Outcome &outcome) {
  std::int32_t n = 0;
  if (!reader.int32(n) || n < 0 || reply.size() != 3 + 2 * static_cast<std::size_t>(n)) {
    return false;
  }
  outcome.texts.resize(2 * static_cast<std::size_t>(n));
  for (std::string &text : outcome.texts) {
    if (!read_text(reader, text)) return false;
  }
  return true;
}

// Reads the items after a status of 0; false when they do not match.
bool read_items(Procedure procedure, const Frames &reply, Outcome &outcome) {
  ReplyReader reader(reply);
  if (procedure == Procedure::kGetVarList) {
    if (!read_list(reply, reader, outcome)) return false;
    outcome.code = VAR_OK;
    return reader.finished();
  }
  std::int32_t first = 0;
  if (!reader.int32(first)) return false;
  if (procedure == Procedure::kGetVarId) {  // no result code: the id itself
    outcome.number = first;
    outcome.code = VAR_OK;
    return reader.finished();
  }
  outcome.code = first;
  if (first == VAR_OK) {
    switch (procedure) {
      case Procedure::kCreateVar:
        if (!reader.int32(outcome.number)) return false;
        break;
      case Procedure::kGetVarInfo:
        outcome.records.assign(1, var_info{});
        if (!read_record(reader, outcome.records.front(), false)) return false;
        break;
      case Procedure::kGetVar:
      case Procedure::kGetdVar:
        if (!read_text(reader, outcome.text)) return false;
        break;
      case Procedure::kGetStatus:
        if (!read_pairs(reply, reader, outcome)) return false;
        break;
      default:
        break;
    }
  }
  return reader.finished();
}

}  // namespace

const char *procedure_name(Procedure procedure) {
  switch (procedure) {
    case Procedure::kCreateVar:
      return "create_var";
    case Procedure::kUpdateVar:
      return "update_var";
    case Procedure::kGetVarInfo:
      return "get_var_info";
    case Procedure::kGetVarList:
      return "get_var_list";
    case Procedure::kGetVarId:
      return "get_var_id";
    case Procedure::kSetVar:
      return "set_var";
    case Procedure::kGetVar:
      return "get_var";
    case Procedure::kWaitIntVar:
      return "wait_int_var";
    case Procedure::kSetdVar:
      return "setd_var";
    case Procedure::kGetdVar:
      return "getd_var";
    case Procedure::kWaitdIntVar:
      return "waitd_int_var";
    case Procedure::kGetStatus:
      return "get_status";
  }
  return "unknown";
}

int create_var_call(const var_info *info, Call &call) {
  if (!definition_fits(info)) return VAR_ERR_PARAM;
  call = Call(Procedure::kCreateVar);
  call.request.text(info->name).text(info->desc).text(info->initval).int32(info->persist);
  return VAR_OK;
}

int update_var_call(const var_info *info, Call &call) {
  if (!definition_fits(info)) return VAR_ERR_PARAM;
  call = Call(Procedure::kUpdateVar);
  call.request.int32(info->id)
      .text(info->name)
      .text(info->desc)
      .text(info->initval)
      .int32(info->persist);
  return VAR_OK;
}

int get_var_info_call(std::int32_t id, Call &call) {
  call = Call(Procedure::kGetVarInfo);
  call.request.int32(id);
  return VAR_OK;
}

int get_var_list_call(Call &call) {
  call = Call(Procedure::kGetVarList);
  return VAR_OK;
}

int get_var_id_call(const char *name, Call &call) {
  if (!fits(name, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  call = Call(Procedure::kGetVarId);
  call.request.text(name);
  return VAR_OK;
}

int set_var_call(const char *name, const char *value, Call &call) {
  if (!fits(name, VAR_TEXT_SIZE) || !fits(value, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  call = Call(Procedure::kSetVar);
  call.request.text(name).text(value);
  return VAR_OK;
}

int get_var_call(const char *name, Call &call) {
  if (!fits(name, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  call = Call(Procedure::kGetVar);
  call.request.text(name);
  return VAR_OK;
}

int wait_int_var_call(const char *name, std::int32_t expected, Call &call) {
  if (!fits(name, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  call = Call(Procedure::kWaitIntVar);
  call.request.text_block(name).int32(expected);
  return VAR_OK;
}

int setd_var_call(std::int32_t id, const char *value, Call &call) {
  if (!fits(value, VAR_TEXT_SIZE)) return VAR_ERR_PARAM;
  call = Call(Procedure::kSetdVar);
  call.request.int32(id).text_block(value);
  return VAR_OK;
}

int getd_var_call(std::int32_t id, Call &call) {
  call = Call(Procedure::kGetdVar);
  call.request.int32(id);
  return VAR_OK;
}

int waitd_int_var_call(std::int32_t id, std::int32_t expected, Call &call) {
  call = Call(Procedure::kWaitdIntVar);
  call.request.int32(id).int32(expected);
  return VAR_OK;
}

int get_status_call(Call &call) {
  call = Call(Procedure::kGetStatus);
  return VAR_OK;
}

int read_reply(Procedure procedure, const Frames &reply, Outcome &outcome) {
  outcome = Outcome{};
  if (reply.empty() || reply[0].size() != common::kInt32Size)
    return outcome.code = VARC_ERR_PROTOCOL;
  const std::int32_t status = decode_int32(reply[0]);
  if (status == common::kStatusUnknownProcedure) return outcome.code = VARC_ERR_NO_PROCEDURE;
  if (status != 0) return outcome.code = status;
  if (!read_items(procedure, reply, outcome)) {
    outcome = Outcome{};
    outcome.code = VARC_ERR_PROTOCOL;
  }
  return outcome.code;
}

}  // namespace varstore::client
