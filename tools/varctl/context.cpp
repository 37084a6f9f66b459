/*
 * Turns the connection flags into one client, opened on first use, and turns failures into a line
 * on standard error and an exit status. A command asks client() first and stops with *status on
 * nullptr; a later failed call goes through fail(), which adds the client's last error. The json
 * flag decides the form of the failure lines.
 */
#include "context.h"

#include <cmath>
#include <iostream>

#include "exit_status.h"
#include "output.h"
#include "varstore/client.h"

namespace varstore::varctl {

varstore::ClientOptions Context::client_options() const {
  varstore::ClientOptions options;
  options.endpoint = connection.endpoint;
  options.timeout_ms = static_cast<int>(std::lround(connection.timeout_seconds * 1000));
  // A timeout of 0.0004 s rounds to 0 ms; that and a negative one become 1 ms.
  if (options.timeout_ms <= 0) options.timeout_ms = 1;
  options.server_public_key = connection.server_key;
  options.server_public_key_file = connection.server_key_file;
  options.client_secret_key_file = connection.client_key_file;
  return options;
}

varstore::Client *Context::client(int *status) {
  if (client_.is_open()) return &client_;
  auto opened = varstore::Client::open(client_options());
  if (!opened) {
    report_failure(opened.value.last_error() + " (" + code_text(opened.code) + ")", opened.code);
    *status = exit_status_for(opened.code);
    return nullptr;
  }
  client_ = std::move(opened.value);
  return &client_;
}

void Context::report_failure(const std::string &text, int code) {
  if (json) {
    std::cerr << json_line({{"error", text}, {"code", code}, {"result", varc_result_word(code)}});
  } else {
    std::cerr << "varctl: " << text << "\n";
  }
}

int Context::fail(const std::string &what, int code, const std::string &cause) {
  // A client that is not open has no error text to add, so the line then ends with the code or the
  // cause.
  const std::string detail = client_.is_open() ? client_.last_error() : std::string();
  report_failure(what + ": " + code_text(code) + (cause.empty() ? "" : ": " + cause) +
                     (detail.empty() ? "" : ": " + detail),
                 code);
  return exit_status_for(code);
}

int Context::failure(const std::string &text, int status) {
  if (json) {
    std::cerr << json_line({{"error", text}});
  } else {
    std::cerr << "varctl: " << text << "\n";
  }
  return status;
}

int Context::usage(const std::string &message) {
  if (json) {
    std::cerr << json_line({{"error", message}, {"usage", true}});
  } else {
    std::cerr << "varctl: " << message << " (see varctl --help)\n";
  }
  return kExitUsage;
}

std::string json_line(const nlohmann::json &value) {
  // The library's default error handler would throw on invalid UTF-8; an indent of -1 keeps the
  // object on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void print_json(const nlohmann::json &value) {
  std::cout << json_line(value) << std::flush;
}

}  // namespace varstore::varctl
