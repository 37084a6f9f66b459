#include "rpc_module.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "varstore/varstore.h"

namespace varstore::rpc {

RpcModule::~RpcModule() {
  // Stopped outside the lock: a call in progress may still register.
  std::unique_ptr<RpcServer> server;
  {
    std::lock_guard lock(start_mutex_);
    server = std::move(server_);
  }
  server.reset();
}

int RpcModule::register_procedure(const char *name, var_rpc_handler handler) {
  if (name == nullptr || name[0] == '\0' || handler == nullptr) return VAR_ERR_PARAM;
  procedures_.set(name, handler);

  std::lock_guard lock(start_mutex_);
  if (state_ == State::kIdle) {
    ServerSettings settings;
    std::string error;
    if (read_server_settings(settings, error)) {
      if (settings.default_endpoint) {
        make_private_folder(default_endpoint_folder(), error);
      }
      if (error.empty() && settings.endpoint_info.transport == Transport::kIpc &&
          !settings.endpoint_info.ipc_path.empty()) {
        check_ipc_path_free(settings.endpoint_info.ipc_path, error);
      }
      if (error.empty()) server_ = RpcServer::start(settings, procedures_, error);
    }
    state_ = server_ ? State::kRunning : State::kFailed;
    if (!server_) {
      std::fprintf(stderr, "varstore-rpc: cannot start the server on %s: %s\n",
                   settings.endpoint.empty() ? "(no endpoint)" : settings.endpoint.c_str(),
                   error.empty() ? "unknown error" : error.c_str());
    }
  }
  return state_ == State::kRunning ? VAR_OK : VAR_ERR_UNAVAILABLE;
}

int RpcModule::bound_endpoint(char *buf, std::size_t size) {
  std::lock_guard lock(start_mutex_);
  if (!server_ || buf == nullptr) return -1;
  const std::string &endpoint = server_->bound_endpoint();
  if (endpoint.size() >= size) return -1;
  std::memcpy(buf, endpoint.c_str(), endpoint.size() + 1);
  return static_cast<int>(endpoint.size());
}

}  // namespace varstore::rpc
