// The procedures of the catalog with named items, for vard's front ends
// that speak JSON (the NATS subjects, the web face's API): a JSON object's
// members become a procedure's request items, named and ordered as the
// catalog (src/common/procedure_catalog.h) lists them, and a reply's items
// become a JSON object by the same names.  A front end that uses these
// needs no table of its own: a new procedure or item in the catalog reaches
// it unchanged.
#ifndef VARSTORE_VARD_PROCEDURE_JSON_H
#define VARSTORE_VARD_PROCEDURE_JSON_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/procedure_catalog.h"
#include "procedure_call.h"

namespace varstore::vard {

// The request items of `entry` from the members of `request`: an int32 from
// an integer within 32 bits (or true/false as 1/0), a text or block from a
// string that fits its item's field without a NUL.  An optional item left
// out is the empty text or 0; members the procedure does not take are
// ignored.  False with `error` saying which member is wrong.
bool items_from_json(const common::ProcedureEntry &entry, const nlohmann::json &request,
                     std::vector<std::string> &items, std::string &error);

// The reply as JSON: "result" (the procedure's result, 0 for a procedure
// without one, or the status that kept it from running), then each reply
// item by its name, and a repeated group as a list of objects under the
// group's name.  A reply whose items do not have the catalog's shape gives
// the result VAR_ERR_RPC.
nlohmann::json reply_to_json(const common::ProcedureEntry &entry, const ProcedureReply &reply);

// Both, around the call: {"result": VAR_ERR_PARAM, "error": ...} for a
// request that cannot be made.
nlohmann::json call_with_json(const common::ProcedureEntry &entry, const nlohmann::json &request);

}  // namespace varstore::vard

#endif
