/*
 * Lookups share the lock and run side by side; a change takes it alone.
 */
#include "calls/procedure_table.h"

#include <mutex>

namespace varstore::rpc {

void ProcedureTable::set(std::string_view name, var_rpc_handler handler) {
  std::unique_lock lock(mutex_);
  auto found = handlers_.find(name);
  if (found != handlers_.end()) {
    found->second = handler;
  } else {
    // Only a new name costs a string; the find above compares the view itself.
    handlers_.emplace(std::string(name), handler);
  }
}

var_rpc_handler ProcedureTable::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : found->second;
}

}  // namespace varstore::rpc
