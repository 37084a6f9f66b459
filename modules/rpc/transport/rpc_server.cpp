#include "transport/rpc_server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "calls/request_loop.h"
#include "calls/wire_format.h"
#include "transport/connection_guard.h"
#include "transport/front_loop.h"
#include "transport/zap_handler.h"

namespace varstore::rpc {

namespace {

// Replies that ZeroMQ queues for one client; more wait in the front, which
// counts their bytes (front_loop.h).  As deep as a pipelining client's
// usual window, so that its replies go out in one stream instead of the
// front waiting for room every few replies; a client that never reads
// holds at most this many small replies inside ZeroMQ, where nothing counts
// bytes, and one large one (large_replies.h).
constexpr int kRepliesQueuedPerClient = 64;
// Whole requests that ZeroMQ keeps read ahead for one client.
constexpr int kRequestsQueuedPerClient = 64;

constexpr const char *kWorkersEndpoint = "inproc://varstore-rpc-workers";
constexpr const char *kZapDomain = "varstore";

// Blocks every signal in the calling thread while it lives, so that the
// threads it starts (ours and ZeroMQ's) leave signals to the host's threads.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalBlock(const SignalBlock &) = delete;
  SignalBlock &operator=(const SignalBlock &) = delete;

 private:
  sigset_t saved_{};
};

zmq::socket_t make_socket(zmq::context_t &context, zmq::socket_type type) {
  zmq::socket_t socket(context, type);
  socket.set(zmq::sockopt::linger, 0);
  return socket;
}

long descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

std::unique_ptr<RpcServer> RpcServer::start(ServerSettings &settings,
                                            const ProcedureTable &procedures, StreamEngine &engine,
                                            bool held, std::string &error) {
  std::unique_ptr<RpcServer> server(new RpcServer(held));
  try {
    SignalBlock block;
    if (server->bind(settings, procedures, engine, error)) return server;
  } catch (const zmq::error_t &e) {
    error = e.what();
  } catch (const std::system_error &e) {
    error = std::string("cannot start a thread: ") + e.what();
  }
  return nullptr;  // the destructor stops whatever had started
}

bool RpcServer::bind(ServerSettings &settings, const ProcedureTable &procedures,
                     StreamEngine &engine, std::string &error) {
  context_.set(zmq::ctxopt::io_threads, settings.io_threads);
  context_.set(zmq::ctxopt::blocky, 0);

  zmq::socket_t router = make_socket(context_, zmq::socket_type::router);
  router.set(zmq::sockopt::maxmsgsize, kMaxFrameSize);
  // A full queue makes a send fail instead of dropping the reply, and the
  // front keeps it (front_loop.hpp).
  router.set(zmq::sockopt::router_mandatory, 1);
  router.set(zmq::sockopt::sndhwm, kRepliesQueuedPerClient);
  router.set(zmq::sockopt::rcvhwm, kRequestsQueuedPerClient);
  router.set(zmq::sockopt::handshake_ivl, settings.handshake_ms);

  // Watched from before the bind, so that no accepted connection is missed.
  if (zmq_socket_monitor(router.handle(), kMonitorEndpoint, kMonitoredEvents) != 0) {
    error = std::string("cannot watch the connections: ") + zmq_strerror(zmq_errno());
    return false;
  }
  zmq::socket_t monitor = make_socket(context_, zmq::socket_type::pair);
  monitor.connect(kMonitorEndpoint);
  const int cap = connection_cap_for(descriptor_limit(), settings.max_connections);
  threads_.emplace_back(
      [cap, socket = std::move(monitor)]() mutable { guard_connections(socket, cap); });
  if (settings.endpoint_info.ipv6_literal) router.set(zmq::sockopt::ipv6, 1);

  zmq::socket_t events;
  zmq::socket_t events_monitor;
  if (!settings.events_endpoint.empty()) {
    events = make_socket(context_, zmq::socket_type::router);
    events_monitor = EventsPort::prepare(context_, events);
    if (settings.events_endpoint_info.ipv6_literal) events.set(zmq::sockopt::ipv6, 1);
  }

  if (settings.curve) {
    allowed_clients_ = settings.curve->clients;
    zmq::socket_t zap = make_socket(context_, zmq::socket_type::rep);
    zap.bind(kZapEndpoint);
    threads_.emplace_back([this, socket = std::move(zap)]() mutable {
      serve_zap_requests(socket, allowed_clients_);
    });
    router.set(zmq::sockopt::curve_server, 1);
    router.set(zmq::sockopt::curve_secretkey,
               zmq::const_buffer(settings.curve->server_secret.data(),
                                 settings.curve->server_secret.size()));
    router.set(zmq::sockopt::zap_domain, kZapDomain);
    if (events) {
      events.set(zmq::sockopt::curve_server, 1);
      events.set(zmq::sockopt::curve_secretkey,
                 zmq::const_buffer(settings.curve->server_secret.data(),
                                   settings.curve->server_secret.size()));
      events.set(zmq::sockopt::zap_domain, kZapDomain);
    }
    settings.curve.reset();  // the secret stays only inside the socket
  }

  if (zmq_bind(router.handle(), settings.endpoint_info.bind_endpoint.c_str()) != 0) {
    error = zmq_strerror(zmq_errno());
    return false;
  }
  bound_endpoint_ = router.get(zmq::sockopt::last_endpoint);
  socket_file_.note(settings.endpoint_info.ipc_path);
  if (events) {
    if (zmq_bind(events.handle(), settings.events_endpoint_info.bind_endpoint.c_str()) != 0) {
      error = std::string("events endpoint ") + settings.events_endpoint + ": " +
              zmq_strerror(zmq_errno());
      zmq_socket_monitor(events.handle(), nullptr, 0);
      return false;
    }
    events_socket_file_.note(settings.events_endpoint_info.ipc_path);
    events_ = std::make_unique<EventsPort>(std::move(events), std::move(events_monitor), engine);
  }

  FrontSettings front;
  front.limits.max_variables = settings.max_variables;
  front.budget_bytes = static_cast<std::size_t>(settings.reply_budget_mib) << 20;
  if (settings.workers == 0) {
    front_ = std::thread([this, &procedures, front, socket = std::move(router)]() mutable {
      serve_front(socket, nullptr, procedures, front, gate_);
    });
    return true;
  }

  // The front waits for the workers to take requests, never the workers for
  // the front to take replies: their queues back to it have no bound (the
  // requests in work are, per client and by the connection cap).
  zmq::socket_t backend = make_socket(context_, zmq::socket_type::dealer);
  backend.set(zmq::sockopt::rcvhwm, 0);
  backend.bind(kWorkersEndpoint);
  for (int i = 0; i < settings.workers; ++i) {
    zmq::socket_t worker = make_socket(context_, zmq::socket_type::dealer);
    worker.set(zmq::sockopt::sndhwm, 0);
    worker.connect(kWorkersEndpoint);
    threads_.emplace_back(
        [&procedures, limits = front.limits, socket = std::move(worker)]() mutable {
          serve_worker(socket, procedures, limits);
        });
  }
  front_ = std::thread([this, &procedures, front, router = std::move(router),
                        backend = std::move(backend)]() mutable {
    serve_front(router, &backend, procedures, front, gate_);
  });
  return true;
}

void RpcServer::stop() {
  // The events port first: its peers' subscriptions close and the engine
  // no longer touches its socket, which closes while the context works.
  events_.reset();
  gate_.stop();
  if (front_.joinable()) front_.join();
  context_.shutdown();
  for (std::thread &thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  context_.close();
  socket_file_.remove();
  events_socket_file_.remove();
}

void RpcServer::SocketFile::note(const std::string &ipc_path) {
  struct stat st {};
  if (!ipc_path.empty() && lstat(ipc_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    path = ipc_path;
    device = st.st_dev;
    inode = st.st_ino;
  }
}

void RpcServer::SocketFile::remove() {
  if (path.empty()) return;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device &&
      st.st_ino == inode) {
    unlink(path.c_str());
  }
  path.clear();
}

RpcServer::~RpcServer() {
  stop();
}

}  // namespace varstore::rpc
