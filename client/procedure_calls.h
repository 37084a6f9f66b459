// The remote procedures as the catalog describes them: how each request is
// built from the call's arguments (refusing arguments that cannot travel, as
// the server would) and how each reply is read into a typed outcome.  Single calls and
// batches both go through here, so both check the same things.
#ifndef VARSTORE_CLIENT_PROCEDURE_CALLS_H
#define VARSTORE_CLIENT_PROCEDURE_CALLS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/procedure_catalog.h"
#include "varstore/client.h"
#include "wire.h"

namespace varstore::client {

// The procedures of the catalog (src/common/procedure_catalog.h).
using Procedure = common::ProcedureId;

const char *procedure_name(Procedure procedure);

// What a reply said.  `code` is the procedure's result, the server's
// status, or a VARC_ERR_* code; the values are set only when it is VAR_OK.
struct Outcome {
  int code = VARC_ERR_NOT_RUN;
  std::int32_t number = 0;         // create_var: the new id; get_var_id: the id or 0
  std::string text;                // get_var, getd_var: the value
  std::vector<var_info> records;   // get_var_info: one record; get_var_list: all
  std::vector<std::string> texts;  // get_status: key, value, key, value, ...
};

// Each builder appends the call's request to `out` as one whole message and
// returns VAR_OK, or returns VAR_ERR_PARAM (with nothing appended) for an
// argument that cannot travel (NULL, a name or description of 32
// characters or more, a text of 256 or more).
int create_var_call(const var_info *info, MessageList &out);
int update_var_call(const var_info *info, MessageList &out);
int get_var_info_call(std::int32_t id, MessageList &out);
int get_var_list_call(MessageList &out);
int get_var_id_call(const char *name, MessageList &out);
int set_var_call(const char *name, const char *value, MessageList &out);
int get_var_call(const char *name, MessageList &out);
int wait_int_var_call(const char *name, std::int32_t expected, MessageList &out);
int setd_var_call(std::int32_t id, const char *value, MessageList &out);
int getd_var_call(std::int32_t id, MessageList &out);
int waitd_int_var_call(std::int32_t id, std::int32_t expected, MessageList &out);
int get_status_call(MessageList &out);

// Reads the reply (status frame first) to a call of `procedure` into
// `outcome` and returns outcome.code.  VARC_ERR_NO_PROCEDURE for an unknown
// procedure, VARC_ERR_PROTOCOL when the items do not match the procedure.
int read_reply(Procedure procedure, std::string_view reply, Outcome &outcome);

}  // namespace varstore::client

#endif
