// The variables as the web face's routes read them: definitions and values
// through the library's procedures (get_var_list, get_var_id, get_var_info,
// getd_var called in process with rpc_call), the one procedure layer that
// every front end goes through; the type of a value, which no procedure
// gives, from the variable's handle in this process.  The web face keeps no
// copy of the store: each request reads what it answers.  Callers hold a
// pass of the web face's store gate.
#ifndef VARSTORE_HTTP_VARIABLE_READS_H
#define VARSTORE_HTTP_VARIABLE_READS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "name_patterns.h"

namespace varstore::vard::http {

struct VariableRow {
  std::int32_t id = 0;
  std::int32_t type = 0;  // VAR_TYPE_*
  bool persist = false;
  std::string name;
  std::string desc;
  std::string initval;
  std::string value;
};

// Every variable whose name `wanted` matches, ascending by id, with its
// value (a variable deleted meanwhile is left out); nullopt with *error when
// the procedures do not answer.
std::optional<std::vector<VariableRow>> list_variables(const NamePatterns &wanted,
                                                       std::string *error);
// One variable by name; nullopt when there is none.
std::optional<VariableRow> find_variable(const std::string &name);

}  // namespace varstore::vard::http

#endif
