// The module's one piece of state: the procedure table, the change stream's
// engine (from the feed's hand-over or the first in-process subscriber on)
// and, from the first registration on, the server.  Unloading the module
// destroys it, which stops the server, then the engine.
#ifndef VARSTORE_RPC_RPC_MODULE_H
#define VARSTORE_RPC_RPC_MODULE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "calls/context_pool.h"
#include "calls/procedure_table.h"
#include "stream/host_sink.h"
#include "stream/stream_engine.h"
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
  // clock_ns (CLOCK_MONOTONIC), when given, holds when the call began and
  // receives when it ended (rpc_call_at).
  int call(const char *procedure, const rpc_item *request, int count, rpc_reply_fn reply, void *ctx,
           std::int64_t *clock_ns = nullptr);

  // Hands the library's change feed (nullptr: the store stops) to the
  // stream's engine.
  void set_change_feed(const var_change_feed *feed);

  // The in-process subscribers (rpc_stream_* in companion.h).
  std::int64_t open_stream(const rpc_item *request, int count, const rpc_stream_sink *sink,
                           const char *peer);
  void release_stream(std::int64_t handle, std::int64_t bytes);
  void close_stream(std::int64_t handle);
  void pump_stream();
  StreamFigures stream_figures();
  // The host's evaluator (rpc_stream_evaluate in companion.h).
  int set_evaluator(const rpc_stream_evaluator *evaluator);

 private:
  enum class State { kIdle, kRunning, kFailed };

  ProcedureTable procedures_;
  ContextPool contexts_;
  // The server's policies, read with its settings at the first registration;
  // rpc_call applies them whether or not the server started.
  std::atomic<int> max_variables_{0};
  std::mutex start_mutex_;
  State state_ = State::kIdle;
  int holds_ = 0;  // rpc_hold(1) not yet undone by rpc_hold(0)
  std::string failure_;
  // Made once, under start_mutex_, and kept until the module unloads.
  StreamEngine &engine();

  HostWindows windows_;
  std::unique_ptr<StreamEngine> engine_;
  std::atomic<StreamEngine *> engine_ready_{nullptr};
  std::unique_ptr<RpcServer> server_;
};

}  // namespace varstore::rpc

#endif
