// vard's own front ends (the web face, the NATS subjects, /metrics, the
// start-up check) call the library's procedures in process through the
// remote-call module's rpc_call, so that every front end goes through the
// one dispatch that applies the bound on variables, the wait for the disk
// and the refusal while the disk takes no write.
//
// bind_procedures() after var_init, unbind_procedures() before var_deinit
// (the module is unloaded there); in between, any thread may call.
#ifndef VARSTORE_VARD_PROCEDURE_CALL_H
#define VARSTORE_VARD_PROCEDURE_CALL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/procedure_catalog.h"
#include "varstore/companion.h"

namespace varstore::vard {

// False when the module the library loaded has no rpc_call.
bool bind_procedures();
void unbind_procedures();

// One request or reply item as it travels: an int32 as 4 bytes
// little-endian, a text as its bytes, a block as 256 bytes.
std::string int_item(std::int32_t value);
std::string block_item(const std::string &text);
std::string real_item(double value);

struct ProcedureReply {
  // The call's status (0: the procedure ran); VAR_ERR_RPC when no rpc_call
  // is bound.
  int status = 0;
  std::vector<std::string> items;
  // The int32 of item i; `missing` when there is no such 4-byte item.
  std::int32_t int_at(std::size_t i, std::int32_t missing) const;
  // The procedure's result: the first item of a call that ran, else the
  // status (which then says why no procedure ran).
  std::int32_t result() const;
};

// The request items in the order of the catalog (procedure_catalog.h);
// procedure_json.h builds them from named items.
ProcedureReply call_procedure(common::ProcedureId procedure, const std::vector<std::string> &items);
ProcedureReply call_procedure(const char *name, const std::vector<std::string> &items);

// The same call with the items as they lie in a front end's buffer and each
// reply item handed to `reply` (rpc_call's own form, for a front end that
// frames replies as they come); VAR_ERR_RPC when no rpc_call is bound.
int call_procedure_items(const char *name, const rpc_item *request, int count, rpc_reply_fn reply,
                         void *ctx);
// The same for a front end that answers calls one after another on a
// thread: *clock_ns (steady clock, ns) holds when this call began (the end
// of the one before, or a fresh reading) and receives when it ended, so that
// a run of calls reads the clock once a call (rpc_call_at; without it, as
// call_procedure_items).
int call_procedure_items_at(const char *name, const rpc_item *request, int count,
                            rpc_reply_fn reply, void *ctx, std::int64_t *clock_ns);

// set_var and its kin: the result of one write.
std::int32_t call_write(common::ProcedureId procedure, const std::vector<std::string> &items);
std::int32_t call_write(const char *name, const std::vector<std::string> &items);

// The store's status figures (get_status) by key; empty when the call
// failed, with *result (when given) saying why.
std::map<std::string, std::string> store_status(std::int32_t *result = nullptr);

}  // namespace varstore::vard

#endif
