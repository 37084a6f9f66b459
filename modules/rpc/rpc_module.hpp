// The module's one piece of state: the procedure table and, from the first
// registration on, the server.  Unloading the module destroys it, which stops
// the server.
#pragma once

#include <memory>
#include <mutex>

#include "procedure_table.hpp"
#include "rpc_server.hpp"

namespace varstore::rpc {

class RpcModule {
 public:
  RpcModule() = default;
  ~RpcModule();
  RpcModule(const RpcModule &) = delete;
  RpcModule &operator=(const RpcModule &) = delete;

  // Adds the handler, then starts the server if it has not been tried yet.
  // 0, VAR_ERR_PARAM for a missing name or handler, or VAR_ERR_UNAVAILABLE
  // when the server could not start (said once on standard error).
  int register_procedure(const char *name, var_rpc_handler handler);

  // Keeps the library's change feed (nullptr: the store stops) and hands it
  // to the server's publisher, now or when the server starts.
  void set_change_feed(const var_change_feed *feed);

 private:
  enum class State { kIdle, kRunning, kFailed };

  ProcedureTable procedures_;
  std::mutex start_mutex_;
  State state_ = State::kIdle;
  std::unique_ptr<RpcServer> server_;
  const var_change_feed *feed_ = nullptr;
};

}  // namespace varstore::rpc
