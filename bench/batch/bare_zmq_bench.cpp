// bare_zmq_bench [--client-only] ENDPOINT SECONDS WINDOW...: the floor of
// the transport under batch_bench's load.  A ROUTER echo server thread
// answers every request with the frames vard gives to get_var of a
// five-digit integer (empty delimiter, status 0, result 0, "12345"), and a
// DEALER client sends the frames of get_var bench_var, in batches of 64
// calls with each window given (the next batch goes when the last reply
// came) and as a stream that keeps the last window full.  Server and client
// have contexts of their own, as two processes would; one line per way.
// With --client-only there is no echo server: the bare client calls the
// server at ENDPOINT (a vard whose bench_var holds 12345), which tells our
// server's cost apart from our client's.
//
// bare_zmq_bench --set-var-server ENDPOINT: only a server, until SIGTERM or
// SIGINT, answering every request with set_var's reply (status 0, result
// 0) on a context of vard's four I/O threads: the transport's own cost of
// writers that make one call a value (web_bench measures its CPU).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <zmq.hpp>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDepth = 64;
constexpr int kStreamCalls = 4096;
constexpr unsigned char kZero[4] = {0, 0, 0, 0};
constexpr char kValue[] = "12345";
constexpr char kProcedure[] = "get_var";
constexpr char kName[] = "bench_var";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Answers every request until recv or send throws (ETERM when the context
// shuts down, EINTR on a signal): routing id and delimiter back as they
// came, status 0 and result 0, then get_var's value when `value` is set.
void answer_each(zmq::socket_t &router, bool value) {
  zmq::message_t id;
  zmq::message_t rest;
  for (;;) {
    if (!router.recv(id)) continue;
    for (bool more = id.more(); more; more = rest.more()) {
      if (!router.recv(rest)) break;
    }
    router.send(id, zmq::send_flags::sndmore);
    router.send(zmq::const_buffer("", 0), zmq::send_flags::sndmore);
    router.send(zmq::const_buffer(kZero, 4), zmq::send_flags::sndmore);
    router.send(zmq::const_buffer(kZero, 4),
                value ? zmq::send_flags::sndmore : zmq::send_flags::none);
    if (value) router.send(zmq::const_buffer(kValue, 5), zmq::send_flags::none);
  }
}

// Answers get_var until the context shuts down.
void serve_echo(zmq::socket_t &router) {
  try {
    answer_each(router, true);
  } catch (const zmq::error_t &) {
    // ETERM: the benchmark is over.
  }
}

void send_request(zmq::socket_t &dealer) {
  dealer.send(zmq::const_buffer("", 0), zmq::send_flags::sndmore);
  dealer.send(zmq::const_buffer(kProcedure, sizeof(kProcedure) - 1), zmq::send_flags::sndmore);
  dealer.send(zmq::const_buffer(kName, sizeof(kName) - 1), zmq::send_flags::none);
}

// Reads one whole reply; false when its frames are not those served.
bool take_reply(zmq::socket_t &dealer, zmq::message_t &frame) {
  int frames = 0;
  do {
    if (!dealer.recv(frame)) return false;
    ++frames;
  } while (frame.more());
  return frames == 4 && frame.size() == 5;
}

// Calls per second with at most `window` unanswered; `total` calls per
// round (kDepth: a batch that waits for its last reply; kStreamCalls: a
// stream).  0 after a wrong reply.
double pipelined(zmq::socket_t &dealer, double seconds, int window, int total) {
  zmq::message_t frame;
  long calls = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    int sent = 0;
    for (int answered = 0; answered < total; ++answered) {
      for (; sent < total && sent - answered < window; ++sent) send_request(dealer);
      if (!take_reply(dealer, frame)) return 0;
    }
    calls += total;
  }
  return calls / seconds_since(start);
}

// Prints the rate of each way; false after a wrong or missing reply (the
// socket may then hold late replies, so nothing more is measured on it).
bool measure(zmq::socket_t &dealer, double seconds, int window, int total) {
  const double rate = pipelined(dealer, seconds, window, total);
  const std::string way = total == kDepth ? "batch of 64, window " : "stream, window ";
  std::printf("%-28s %10.0f calls/s\n", (way + std::to_string(window)).c_str(), rate);
  std::fflush(stdout);
  return rate > 0;
}

// Answers set_var until a signal ends the process; a signal makes recv fail
// with EINTR, which ends the loop.
int serve_set_var(const char *endpoint) {
  std::signal(SIGTERM, [](int) {});
  std::signal(SIGINT, [](int) {});
  zmq::context_t context(4);
  zmq::socket_t router(context, zmq::socket_type::router);
  router.set(zmq::sockopt::linger, 0);
  router.bind(endpoint);
  std::printf("answering set_var at %s\n", endpoint);
  std::fflush(stdout);
  try {
    answer_each(router, false);
  } catch (const zmq::error_t &error) {
    if (error.num() != EINTR) {
      std::fprintf(stderr, "bare_zmq_bench: %s\n", error.what());
      return 1;
    }
  }
  return 0;
}

// Runs the bare client against `endpoint`; 1 after a wrong reply.
int run_client(const char *endpoint, double seconds, char **windows, int count) {
  zmq::context_t context;
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 5000);
  dealer.connect(endpoint);
  for (int i = 0; i < count; ++i) {
    if (!measure(dealer, seconds, std::atoi(windows[i]), kDepth)) return 1;
  }
  return measure(dealer, seconds, std::atoi(windows[count - 1]), kStreamCalls) ? 0 : 1;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--set-var-server") {
    try {
      return serve_set_var(argv[2]);
    } catch (const zmq::error_t &error) {
      std::fprintf(stderr, "bare_zmq_bench: %s\n", error.what());
      return 1;
    }
  }
  const bool client_only = argc > 1 && std::string(argv[1]) == "--client-only";
  if (client_only) {
    --argc;
    ++argv;
  }
  bool usable = argc >= 4 && std::atof(argv[2]) > 0;
  for (int i = 3; i < argc; ++i) usable &= std::atoi(argv[i]) >= 1 && std::atoi(argv[i]) <= 1024;
  if (!usable) {
    std::fprintf(stderr,
                 "usage: bare_zmq_bench [--client-only] ENDPOINT SECONDS WINDOW... (SECONDS > 0, "
                 "WINDOW 1 to 1024)\n       bare_zmq_bench --set-var-server ENDPOINT\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  try {
    if (client_only) return run_client(argv[1], seconds, argv + 3, argc - 3);
    zmq::context_t server_context;
    zmq::socket_t router(server_context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    // A ROUTER drops what it cannot queue: unbounded, no window loses a reply.
    router.set(zmq::sockopt::sndhwm, 0);
    router.bind(argv[1]);
    std::thread server([&router] { serve_echo(router); });
    const int failed = run_client(argv[1], seconds, argv + 3, argc - 3);
    server_context.shutdown();
    server.join();
    return failed;
  } catch (const zmq::error_t &error) {
    std::fprintf(stderr, "bare_zmq_bench: %s\n", error.what());
    return 1;
  }
}
