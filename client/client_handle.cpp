/*
 * Puts the C entry points for opening, tuning and closing a client over the transports, plus the
 * single exchange that run_call makes. varc_open turns the options into keys, then an endpoint,
 * then a ZeroMQ or a local connection, and hands out the handle only after the connection's check
 * passes. A failed open leaves no handle, so its reason is kept per thread; the reasons of later
 * failures are read from the handle's connection.
 */
#include "client_handle.h"

#include <memory>
#include <new>

#include "curve_keys.h"
#include "endpoint_choice.h"
#include "folder_guard.h"
#include "local_connection.h"

namespace varstore::client {

namespace {
// One string per thread: the pointer last_open_error gives out holds only until the same thread
// calls varc_open again.
thread_local std::string open_error;
}  // namespace

const char *last_open_error() {
  return open_error.c_str();
}
int open_failed(int code, std::string reason) {
  open_error = std::move(reason);
  return code;
}

int run_call(varc_client *client, Procedure procedure, const MessageList &request,
             Outcome &outcome) {
  MessageList reply;
  // One request with a window of 1, so a VAR_OK leaves exactly the reply that at(0) reads.
  const int rc = client->connection->call_many(request, 1, reply);
  if (rc != VAR_OK) return outcome.code = rc;
  if (read_reply(procedure, reply.at(0), outcome) == VARC_ERR_PROTOCOL) {
    malformed(client, procedure);
  }
  return outcome.code;
}

int malformed(varc_client *client, Procedure procedure) {
  // On the ZeroMQ connection fail also closes the sockets, so the call after a malformed reply
  // starts on a new connection.
  return client->connection->fail(VARC_ERR_PROTOCOL, std::string("malformed reply to ") +
                                                         procedure_name(procedure) + " from " +
                                                         client->connection->endpoint());
}

}  // namespace varstore::client

using varstore::client::CurveSettings;

extern "C" {

VARC_API int varc_open(const varc_options *options, varc_client **client) try {
  using varstore::client::open_failed;
  if (client == nullptr) return open_failed(VAR_ERR_PARAM, "no place for the client given");
  *client = nullptr;
  // Null options act like a zeroed struct: no keys, no endpoint, default timeout.
  const varc_options none{};
  const varc_options &o = options != nullptr ? *options : none;
  if (o.timeout_ms < 0) return open_failed(VAR_ERR_PARAM, "the timeout is negative");

  CurveSettings curve;
  std::string reason;
  // The keys come before the endpoint because curve.enabled rules out the default local endpoint.
  if (varstore::client::curve_settings(o.server_public_key, o.server_public_key_file,
                                       o.client_secret_key, o.client_secret_key_file, curve,
                                       reason) != VAR_OK) {
    return open_failed(VARC_ERR_KEY, reason);
  }

  varstore::client::EndpointChoice choice;
  if (!varstore::client::choose_endpoint(o.endpoint, curve.enabled, choice)) {
    return open_failed(VARC_ERR_ENDPOINT, "the default endpoint is too long");
  }

  const int timeout_ms = o.timeout_ms > 0 ? o.timeout_ms : VARC_DEFAULT_TIMEOUT_MS;
  auto made = std::make_unique<varc_client>();
  if (choice.local) {
    made->connection = std::make_unique<varstore::client::LocalConnection>(
        std::move(choice.endpoint), timeout_ms, choice.own_user_only);
  } else {
    made->connection = std::make_unique<varstore::client::Connection>(std::move(choice.endpoint),
                                                                      timeout_ms, std::move(curve));
  }
  // Must be set before check(), since the ZeroMQ connection tests the folder as it opens its
  // sockets.
  made->connection->guard_folder(std::move(choice.guarded_folder));
  const int rc = made->connection->check();
  // The reason is copied out here, as the connection dies with made on return.
  if (rc != VAR_OK) return open_failed(rc, made->connection->error());
  *client = made.release();
  // Success clears the reason an earlier failed open left in this thread.
  return open_failed(VAR_OK, "");
} catch (const std::bad_alloc &) {
  return varstore::client::open_failed(VARC_ERR_SYSTEM, "out of memory");
}

VARC_API const char *varc_open_error(void) {
  return varstore::client::last_open_error();
}

VARC_API void varc_close(varc_client *client) {
  delete client;
}

VARC_API const char *varc_endpoint(const varc_client *client) {
  return client != nullptr ? client->connection->endpoint().c_str() : "";
}

VARC_API int varc_set_timeout(varc_client *client, int timeout_ms) {
  // Zero is refused here, while varc_open takes it to mean the default.
  if (client == nullptr || timeout_ms <= 0) return VAR_ERR_PARAM;
  client->connection->set_timeout(timeout_ms);
  return VAR_OK;
}

VARC_API const char *varc_last_error(const varc_client *client) {
  return client != nullptr ? client->connection->error().c_str() : "";
}

}  // extern "C"
