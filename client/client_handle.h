// What a varc_client handle holds, and the one exchange every procedure
// call goes through.
#ifndef VARSTORE_CLIENT_CLIENT_HANDLE_H
#define VARSTORE_CLIENT_CLIENT_HANDLE_H

#include <memory>
#include <string>

#include "connection.h"
#include "procedure_calls.h"
#include "varstore/client.h"

struct varc_client {
  // ZeroMQ, or the local unix socket.
  std::unique_ptr<varstore::client::Transport> connection;
};

namespace varstore::client {

// Sends the request (one message) of a call of `procedure` and reads its
// reply into `outcome`; returns outcome.code (a transport failure is a
// VARC_ERR_* code, a malformed reply VARC_ERR_PROTOCOL with the reason kept
// for varc_last_error).
int run_call(varc_client *client, Procedure procedure, const MessageList &request,
             Outcome &outcome);

// The reason of the calling thread's last varc_open, and its setter.
const char *last_open_error();
int open_failed(int code, std::string reason);

// Reports a reply whose items do not match the procedure.
int malformed(varc_client *client, Procedure procedure);

}  // namespace varstore::client

#endif
