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
#include "stream/publisher.h"
#include "transport/serve_gate.h"
#include "transport/server_settings.h"

namespace varstore::rpc {

class RpcServer {
 public:
  // Binds the endpoint and starts the threads, which read no request while
  // `held`; nullptr with a one-line reason when the server cannot start.
  static std::unique_ptr<RpcServer> start(ServerSettings &settings,
                                          const ProcedureTable &procedures, bool held,
                                          std::string &error);

  // Stops serving: a call in progress finishes, then every thread is joined
  // and every socket closed without waiting for peers.  An ipc socket file
  // that the server made is removed.
  ~RpcServer();

  // Holds serving (true) or lets queued and new requests be served (false).
  void hold(bool held) { gate_.hold(held); }

  // The address bound, as ZeroMQ reports it (a wildcard port resolved).
  const std::string &bound_endpoint() const { return bound_endpoint_; }

  RpcServer(const RpcServer &) = delete;
  RpcServer &operator=(const RpcServer &) = delete;

  // Hands the library's change feed to the stream's publisher (nothing
  // when the stream is not served); see Publisher::set_feed.
  void set_feed(const var_change_feed *feed);

 private:
  explicit RpcServer(bool held) : gate_(held) {}
  bool bind(ServerSettings &settings, const ProcedureTable &procedures, std::string &error);
  void stop();

  void remove_socket_file();

  ServeGate gate_;
  zmq::context_t context_;
  std::string bound_endpoint_;
  // The ipc socket file made by the bind, and its identity, so that a file
  // that another server has put there since is left alone.
  std::string socket_file_;
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
  std::vector<CurveKey> allowed_clients_;
  std::vector<std::thread> threads_;
  // The thread of the ROUTER, stopped first: it ends the ROUTER's monitor
  // while the context still works (events sent after the context's end are
  // lost by ZeroMQ without being freed).
  std::thread front_;
  std::unique_ptr<Publisher> publisher_;
};

}  // namespace varstore::rpc

#endif
