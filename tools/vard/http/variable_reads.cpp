#include "variable_reads.h"

#include "procedure_call.h"
#include "varstore/varstore.h"

namespace varstore::vard::http {

namespace {

// The value and its type; false when the variable is gone.
bool read_value(VariableRow &row) {
  const ProcedureReply reply = call_procedure(common::ProcedureId::kGetdVar, {int_item(row.id)});
  if (reply.result() != VAR_OK || reply.items.size() < 2) return false;
  row.value = reply.items[1];
  // Handles stay valid until the next load, and vard loads only at start.
  ipvar *handle = get_ipvar(row.id);
  row.type = handle != nullptr ? ipvar_type(handle) : VAR_TYPE_STRING;
  return true;
}

}  // namespace

std::optional<VariableRow> find_variable(const std::string &name) {
  if (name.empty() || name.size() >= VAR_NAME_SIZE) return std::nullopt;
  const std::int32_t id = call_procedure(common::ProcedureId::kGetVarId, {name}).int_at(0, 0);
  if (id <= 0) return std::nullopt;
  const ProcedureReply info = call_procedure(common::ProcedureId::kGetVarInfo, {int_item(id)});
  if (info.result() != VAR_OK || info.items.size() < 5) return std::nullopt;
  VariableRow row;
  row.id = id;
  row.name = info.items[1];
  row.desc = info.items[2];
  row.initval = info.items[3];
  row.persist = info.int_at(4, 0) != 0;
  if (!read_value(row)) return std::nullopt;
  return row;
}

}  // namespace varstore::vard::http
