// The running server: a ZeroMQ context, the ROUTER socket on the endpoint and
// the threads that serve it.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "procedure_table.hpp"
#include "server_settings.hpp"

namespace varstore::rpc {

class RpcServer {
 public:
  // Binds the endpoint and starts the threads; nullptr with a one-line
  // reason when the server cannot start.
  static std::unique_ptr<RpcServer> start(ServerSettings &settings,
                                          const ProcedureTable &procedures, std::string &error);

  // Stops serving: a call in progress finishes, then every thread is joined
  // and every socket closed without waiting for peers.
  ~RpcServer();

  // The endpoint bound, with the port or path that a wildcard got.
  const std::string &bound_endpoint() const { return bound_endpoint_; }

  RpcServer(const RpcServer &) = delete;
  RpcServer &operator=(const RpcServer &) = delete;

 private:
  RpcServer() = default;
  bool bind(ServerSettings &settings, const ProcedureTable &procedures, std::string &error);
  void stop();

  zmq::context_t context_;
  std::vector<CurveKey> allowed_clients_;
  std::vector<std::thread> threads_;
  std::string bound_endpoint_;
};

}  // namespace varstore::rpc
