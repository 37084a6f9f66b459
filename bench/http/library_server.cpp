// A small JSON route served by civetweb, by cpp-httplib or by vard's own
// server on Boost.Beast (web_server.h), each the way vard would use it (a
// fixed pool of worker threads, keep-alive, no Nagle delay), for the
// side-by-side in library_bench.py.
// Usage: library_server civetweb|httplib|beast PORT [CERT KEY]
#include <civetweb.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "web_server.h"

namespace {

// Sizes all three servers: civetweb's num_threads, httplib's pool and the beast server's
// connection limit, so a change here keeps the comparison even.
constexpr int kThreads = 8;
const std::string kBody =
    R"({"events":true,"server":"vard","token_header":"X-Varstore-Token","writes":false})";

// sigwait needs SIGTERM blocked in every thread, which main sees to before a server starts. Left
// unblocked, the signal would end the process before the shutdown code after this call could run.
void wait_for_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

// Builds head and body as one string for a single mg_write. Content-Length tells a keep-alive
// client where the body ends. The non-zero return tells civetweb that the request is answered.
int civetweb_route(mg_connection *conn, void *) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  mg_write(conn, reply.data(), reply.size());
  return 200;
}

int serve_civetweb(const std::string &port) {
  const std::string threads = std::to_string(kThreads);
  // Name and value pairs, closed by nullptr. The array holds bare pointers, so the strings behind
  // port and threads have to live through mg_start.
  const char *config[] = {
      "listening_ports", port.c_str(), "num_threads", threads.c_str(), "enable_keep_alive", "yes",
      "tcp_nodelay",     "1",          nullptr};
  mg_init_library(0);
  mg_callbacks callbacks{};
  mg_context *ctx = mg_start(&callbacks, nullptr, config);
  if (ctx == nullptr) return 1;
  mg_set_request_handler(ctx, "/api/v1/info", civetweb_route, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_sigterm();
  mg_stop(ctx);
  return 0;
}

int serve_httplib(const std::string &port) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  // httplib deletes the pool itself when listening ends, hence the bare new.
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.Get("/api/v1/info", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kBody, "application/json");
  });
  // Binding apart from listening lets a taken port return 1 before a thread exists, and "ready" is
  // printed with the port already bound.
  if (!server.bind_to_port("127.0.0.1", std::stoi(port))) return 1;
  std::thread serving([&server] { server.listen_after_bind(); });
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_sigterm();
  // stop makes listen_after_bind return; without it the join would never finish.
  server.stop();
  serving.join();
  return 0;
}

int serve_beast(const std::string &port, const char *cert, const char *key) {
  using namespace varstore::vard::http;
  std::string error;
  std::optional<TlsMaterial> tls;
  if (cert != nullptr) {
    tls = read_tls_files(cert, key, &error);
    if (!tls) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  ServerLimits limits;
  limits.connections = kThreads;
  auto server = WebServer::listen("127.0.0.1", std::stoi(port), tls, limits, &error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  server->serve([](Exchange &ex) { ex.reply(200, "application/json", kBody, {}); },
                [](const Exchange &) { return false; });
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_sigterm();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A certificate and key go with beast alone, and only as a pair: four arguments after the
  // program name or two, never three.
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[1], "beast") == 0)) {
    std::fprintf(stderr, "usage: library_server civetweb|httplib|beast PORT [CERT KEY]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // New threads inherit the mask, so this has to come before any server starts its own.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (std::strcmp(argv[1], "civetweb") == 0) return serve_civetweb(argv[2]);
  if (std::strcmp(argv[1], "httplib") == 0) return serve_httplib(argv[2]);
  if (std::strcmp(argv[1], "beast") == 0) {
    return serve_beast(argv[2], argc == 5 ? argv[3] : nullptr, argc == 5 ? argv[4] : nullptr);
  }
  return 2;
}
