// One variable as the web face's routes read it: its definition and value
// through the library's procedures (get_var_id, get_var_info, getd_var
// called in process with rpc_call), the one procedure layer that every
// front end goes through; the type of a value, which no procedure gives,
// from the variable's handle in this process.  (A list reads the change
// stream's snapshot instead: store_snapshot.h.)  The web face keeps no copy
// of the store: each request reads what it answers.  Callers hold a pass of
// the web face's store gate.
#ifndef VARSTORE_HTTP_VARIABLE_READS_H
#define VARSTORE_HTTP_VARIABLE_READS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>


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

// One variable by name; nullopt when there is none.
std::optional<VariableRow> find_variable(const std::string &name);

}  // namespace varstore::vard::http

#endif
