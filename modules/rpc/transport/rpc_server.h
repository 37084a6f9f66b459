// The running server: a ZeroMQ context, the ROUTER socket on the endpoint and
// the threads that serve it.
#ifndef VARSTORE_RPC_RPC_SERVER_H
#define VARSTORE_RPC_RPC_SERVER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "calls/procedure_table.h"
#include "stream/stream_engine.h"
#include "transport/events_port.h"
#include "transport/serve_gate.h"
#include "transport/server_settings.h"

namespace varstore::rpc {

class RpcServer {
 public:
  // Binds the endpoint and starts the threads, which read no request while
  // `held`; the events endpoint, when there is one, is served by `engine`.
  // nullptr with a one-line reason when the server cannot start.
  static std::unique_ptr<RpcServer> start(ServerSettings &settings,
                                          const ProcedureTable &procedures, StreamEngine &engine,
                                          bool held, std::string &error);

  // Stops serving: a call in progress finishes, then every thread is joined
  // and every socket closed without waiting for peers.  The ipc socket files
  // that the server made (rpc, events) are removed.
  ~RpcServer();

  // Holds serving (true) or lets queued and new requests be served (false).
  void hold(bool held) { gate_.hold(held); }

  // The address bound, as ZeroMQ reports it (a wildcard port resolved).
  const std::string &bound_endpoint() const { return bound_endpoint_; }

  RpcServer(const RpcServer &) = delete;
  RpcServer &operator=(const RpcServer &) = delete;

 private:
  explicit RpcServer(bool held) : gate_(held) {}
  // An ipc socket file made by a bind, and its identity, so that a file
  // that another server has put there since is left alone.
  struct SocketFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    void note(const std::string &ipc_path);
    void remove();
  };

  bool bind(ServerSettings &settings, const ProcedureTable &procedures, StreamEngine &engine,
            std::string &error);
  void stop();

  ServeGate gate_;
  zmq::context_t context_;
  std::string bound_endpoint_;
  SocketFile socket_file_;
  SocketFile events_socket_file_;
  std::vector<CurveKey> allowed_clients_;
  std::vector<std::thread> threads_;
  // The thread of the ROUTER, stopped first: it ends the ROUTER's monitor
  // while the context still works (events sent after the context's end are
  // lost by ZeroMQ without being freed).
  std::thread front_;
  std::unique_ptr<EventsPort> events_;
};

}  // namespace varstore::rpc

#endif
