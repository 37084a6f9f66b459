// The running server: a ZeroMQ context, the ROUTER socket on the endpoint and
// the threads that serve it.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "procedure_table.hpp"
#include "publisher.hpp"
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

  RpcServer(const RpcServer &) = delete;
  RpcServer &operator=(const RpcServer &) = delete;

  // Hands the library's change feed to the stream's publisher (nothing
  // when the stream is not served); see Publisher::set_feed.
  void set_feed(const var_change_feed *feed);

 private:
  RpcServer() = default;
  bool bind(ServerSettings &settings, const ProcedureTable &procedures, std::string &error);
  void stop();

  zmq::context_t context_;
  std::vector<CurveKey> allowed_clients_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Publisher> publisher_;
};

}  // namespace varstore::rpc
