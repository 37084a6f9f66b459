/*
 * Counts the users of one process-wide ZeroMQ context under a mutex, so each successful acquire
 * needs exactly one release; the clock and socket helpers keep no state.
 */
#include "context.h"

#include <zmq.h>

#include <chrono>
#include <mutex>

namespace varstore::client {

namespace {
std::mutex context_mutex;
void *shared_context = nullptr;
int context_users = 0;
}  // namespace

void *acquire_context() {
  std::lock_guard<std::mutex> hold(context_mutex);
  if (shared_context == nullptr) {
    shared_context = zmq_ctx_new();
    if (shared_context == nullptr) return nullptr;
    zmq_ctx_set(shared_context, ZMQ_BLOCKY, 0);
  }
  ++context_users;
  return shared_context;
}

void release_context() {
  std::lock_guard<std::mutex> hold(context_mutex);
  // zmq_ctx_term blocks until every socket of the context is closed, so users must close their
  // sockets before they release.
  if (context_users > 0 && --context_users == 0) {
    zmq_ctx_term(shared_context);
    shared_context = nullptr;
  }
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void close_socket(void *&socket) {
  if (socket == nullptr) return;
  int linger = 0;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
  zmq_close(socket);
  socket = nullptr;
}

}  // namespace varstore::client
