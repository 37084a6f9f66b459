#include "context.hpp"

#include <cmath>
#include <iostream>

#include "exit_status.hpp"
#include "output.hpp"

namespace varctl {

varstore::Client *Context::client(int *status) {
  if (client_.is_open()) return &client_;
  varstore::ClientOptions options;
  options.endpoint = connection.endpoint;
  options.timeout_ms = static_cast<int>(std::lround(connection.timeout_seconds * 1000));
  if (options.timeout_ms <= 0) options.timeout_ms = 1;
  options.server_public_key = connection.server_key;
  options.server_public_key_file = connection.server_key_file;
  options.client_secret_key_file = connection.client_key_file;
  auto opened = varstore::Client::open(options);
  if (!opened) {
    std::cerr << "varctl: " << opened.value.last_error() << " (" << code_text(opened.code) << ")\n";
    *status = exit_status_for(opened.code);
    return nullptr;
  }
  client_ = std::move(opened.value);
  return &client_;
}

int Context::fail(const std::string &what, int code) {
  const std::string detail = client_.is_open() ? client_.last_error() : std::string();
  std::cerr << "varctl: " << what << ": " << code_text(code);
  if (!detail.empty()) std::cerr << ": " << detail;
  std::cerr << "\n";
  return exit_status_for(code);
}

int Context::usage(const std::string &message) {
  std::cerr << "varctl: " << message << " (see varctl --help)\n";
  return kExitUsage;
}

void print_json(const nlohmann::json &value) {
  std::cout << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace varctl
