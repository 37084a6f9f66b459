// What a varc_client handle holds, and the one exchange every procedure
// call goes through.
#pragma once

#include <string>

#include "connection.hpp"
#include "varstore/client.h"

struct varc_client {
  varstore::client::Connection connection;

  varc_client(std::string endpoint, int timeout_ms, varstore::client::CurveSettings curve)
      : connection(std::move(endpoint), timeout_ms, std::move(curve)) {}
};

namespace varstore::client {

// Sends the request and checks the status frame of the reply.  VAR_OK with
// `reply` holding the whole reply when the handler ran; otherwise the
// server's status (VARC_ERR_NO_PROCEDURE for an unknown procedure) or a
// VARC_ERR_* code.
int exchange(varc_client *client, const Request &request, Frames &reply);

// The reason of the calling thread's last varc_open, and its setter.
const char *last_open_error();
int open_failed(int code, std::string reason);

// Reports a reply whose items do not match the procedure.
int malformed(varc_client *client, const char *procedure);

}  // namespace varstore::client
