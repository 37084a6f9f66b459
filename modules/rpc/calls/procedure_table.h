// Procedure handlers by name; safe to change while serving threads look up.
#ifndef VARSTORE_RPC_PROCEDURE_TABLE_H
#define VARSTORE_RPC_PROCEDURE_TABLE_H

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "varstore/companion.h"

namespace varstore::rpc {

class ProcedureTable {
 public:
  // Adds or replaces the handler of a name.
  void set(std::string_view name, var_rpc_handler handler);
  // The handler of a name, or nullptr.  The caller runs it without any lock
  // held, so a handler may itself register procedures.
  var_rpc_handler find(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, var_rpc_handler, NameHash, std::equal_to<>> handlers_;
};

}  // namespace varstore::rpc

#endif
