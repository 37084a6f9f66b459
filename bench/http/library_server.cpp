// A small JSON route served by civetweb or by cpp-httplib, the same way vard
// uses each (a fixed pool of worker threads, keep-alive, no Nagle delay), for the
// side-by-side in library_bench.py.  Usage: library_server civetweb|httplib PORT
#include <civetweb.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kThreads = 8;
const std::string kBody =
    R"({"events":true,"server":"vard","token_header":"X-Varstore-Token","writes":false})";

void wait_for_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

int civetweb_route(mg_connection *conn, void *) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  mg_write(conn, reply.data(), reply.size());
  return 200;
}

int serve_civetweb(const std::string &port) {
  const std::string threads = std::to_string(kThreads);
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
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.Get("/api/v1/info", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kBody, "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", std::stoi(port))) return 1;
  std::thread serving([&server] { server.listen_after_bind(); });
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_sigterm();
  server.stop();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: library_server civetweb|httplib PORT\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (std::strcmp(argv[1], "civetweb") == 0) return serve_civetweb(argv[2]);
  if (std::strcmp(argv[1], "httplib") == 0) return serve_httplib(argv[2]);
  return 2;
}
