// The module's one piece of state: the procedure table and, from the first
// registration on, the server.  Unloading the module destroys it, which stops
// the server.
#ifndef VARSTORE_RPC_RPC_MODULE_H
#define VARSTORE_RPC_RPC_MODULE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "calls/procedure_table.h"
#include "transport/rpc_server.h"

namespace varstore::rpc {

class RpcModule {
 public:
  RpcModule();
  ~RpcModule();
  RpcModule(const RpcModule &) = delete;
  RpcModule &operator=(const RpcModule &) = delete;

  // Adds the handler, then starts the server if it has not been tried yet.
  // 0, VAR_ERR_PARAM for a missing name or handler, or VAR_ERR_UNAVAILABLE
  // when the server could not start (said once on standard error).
  int register_procedure(const char *name, var_rpc_handler handler);

  // The host's hold (see rpc_hold in companion.h).  Honoured only when the
  // host asked for it with VARSTORE_RPC_HOLD=1; otherwise ignored.
  int hold(bool held);

  // 1 while serving, with the bound endpoint in `text`; -1 when the server
  // could not start, with the reason; 0 before the first registration.
  int server_state(std::string &text);

  // Runs a registered procedure in the calling thread through the server's
  // dispatch (see rpc_call in companion.h).
  int call(const char *procedure, const rpc_item *request, int count, rpc_reply_fn reply,
           void *ctx);

  // Keeps the library's change feed (nullptr: the store stops) and hands it
  // to the server's publisher, now or when the server starts.
  void set_change_feed(const var_change_feed *feed);

 private:
  enum class State { kIdle, kRunning, kFailed };

  ProcedureTable procedures_;
  // The server's policies, read with its settings at the first registration;
  // rpc_call applies them whether or not the server started.
  std::atomic<int> max_variables_{0};
  std::mutex start_mutex_;
  State state_ = State::kIdle;
  int holds_ = 0;  // rpc_hold(1) not yet undone by rpc_hold(0)
  std::string failure_;
  std::unique_ptr<RpcServer> server_;
  const var_change_feed *feed_ = nullptr;
};

}  // namespace varstore::rpc

#endif
