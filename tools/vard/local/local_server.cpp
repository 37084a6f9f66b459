/*
 * Starts the loops on one listening socket and stops them in two steps, store_stopping() and then
 * the destructor. Rules and limits go into shared_ before the first loop starts, since loop
 * threads read them without a lock.
 */
#include "local_server.h"

#include "local_loop.h"

namespace varstore::vard::local {

std::unique_ptr<LocalServer> LocalServer::start(const LocalOptions &options, std::string *error) {
  std::unique_ptr<LocalServer> server(new LocalServer());
  server->shared_.peers = options.peers;
  server->shared_.view_peers = options.view_peers;
  server->shared_.limits = options.limits;
  server->listening_ = platform::listen_unix(options.path, options.peers.open_to_others(), *error);
  if (server->listening_.fd < 0) return nullptr;
  for (int i = 0; i < options.loops; ++i) {
    auto loop = std::make_unique<LocalLoop>(server->listening_.fd, server->shared_);
    // Returning here runs the destructor, which ends the loops already started.
    if (!loop->start(error)) return nullptr;
    server->loops_.push_back(std::move(loop));
  }
  return server;
}

void LocalServer::store_stopping() {
  for (auto &loop : loops_) loop->store_stopping();
}

LocalServer::~LocalServer() {
  // Every loop sends its subscribers' last messages at once, then each ends.
  for (auto &loop : loops_) loop->finish_streams();
  // Joins the loop threads before the socket they poll is closed.
  loops_.clear();
  platform::close_listening(listening_);
}

}  // namespace varstore::vard::local
