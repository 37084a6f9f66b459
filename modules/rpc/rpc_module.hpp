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

  // Copies the endpoint the server bound into buf; its length, or -1 when no
  // server runs or buf is too small.
  int bound_endpoint(char *buf, std::size_t size);

 private:
  enum class State { kIdle, kRunning, kFailed };

  ProcedureTable procedures_;
  std::mutex start_mutex_;
  State state_ = State::kIdle;
  std::unique_ptr<RpcServer> server_;
};

}  // namespace varstore::rpc
