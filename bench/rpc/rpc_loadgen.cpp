// rpc_loadgen: load for the remote-call server, and a bare ZeroMQ echo
// server that answers with the same frames, the floor of the transport.
//
//   rpc_loadgen run ENDPOINT [--op set|get] [--clients N] [--seconds S]
//                   [--warmup S] [--name VAR] [--value TEXT] [--io-threads N]
//       N client threads, each with its own REQ socket, call set_var (or
//       get_var) in a loop; prints one line with throughput and latency.
//   rpc_loadgen serve-echo ENDPOINT [--io-threads N] [--value TEXT]
//       answers every request on a ROUTER from one thread: [0][0] to a
//       request of three frames (as set_var), [0][0][TEXT] to one of two (as
//       get_var); runs until SIGINT or SIGTERM.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// Filled by parse and then only read. Threads hold it by reference, so it has to outlive them.
struct Options {
  std::string mode;
  std::string endpoint;
  std::string op = "set";
  int clients = 1;
  double seconds = 3.0;
  double warmup = 0.5;
  std::string name = "bench_var";
  std::string value = "12345";
  int io_threads = 4;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: rpc_loadgen run ENDPOINT [--op set|get] [--clients N] [--seconds S]\n"
               "                   [--warmup S] [--name VAR] [--value TEXT] [--io-threads N]\n"
               "       rpc_loadgen serve-echo ENDPOINT [--io-threads N] [--value TEXT]\n");
  std::exit(2);
}

Options parse(int argc, char **argv) {
  if (argc < 3) usage();
  Options o;
  o.mode = argv[1];
  o.endpoint = argv[2];
  // Each step takes a flag and its value, so a last flag without a value ends in usage.
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    const std::string flag = argv[i];
    const char *arg = argv[i + 1];
    if (flag == "--op") {
      o.op = arg;
    } else if (flag == "--clients") {
      o.clients = std::atoi(arg);
    } else if (flag == "--seconds") {
      o.seconds = std::atof(arg);
    } else if (flag == "--warmup") {
      o.warmup = std::atof(arg);
    } else if (flag == "--name") {
      o.name = arg;
    } else if (flag == "--value") {
      o.value = arg;
    } else if (flag == "--io-threads") {
      o.io_threads = std::atoi(arg);
    } else {
      usage();
    }
  }
  // atoi and atof give 0 for text that is no number, so "--clients abc" becomes 0 and is refused
  // here. A warm-up of 0 is allowed.
  if ((o.mode != "run" && o.mode != "serve-echo") || (o.op != "set" && o.op != "get") ||
      o.clients < 1 || o.seconds <= 0 || o.warmup < 0 || o.io_threads < 1) {
    usage();
  }
  return o;
}

// --- bare echo server -------------------------------------------------------

int serve_echo(const Options &o) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by every thread

  zmq::context_t context(o.io_threads);
  zmq::socket_t router(context, zmq::socket_type::router);
  router.set(zmq::sockopt::linger, 0);
  router.bind(o.endpoint);

  // After the bind this thread alone uses the router, as ZeroMQ sockets must not be shared between
  // threads. The endless loop ends when shutdown makes a router call throw.
  std::thread server([&] {
    std::vector<zmq::message_t> frames(8);
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    try {
      for (;;) {
        std::size_t count = 0;
        zmq::message_t dropped;
        bool more = true;
        while (more) {
          // Frames past the eighth go to dropped, so a long message is still read to its end and
          // the next recv starts on a new one.
          zmq::message_t &frame = count < frames.size() ? frames[count] : dropped;
          (void)router.recv(frame);
          more = frame.more();
          if (count < frames.size()) ++count;
        }
        // Counts the routing frames before the request: the identity that ROUTER adds, and the
        // empty delimiter of a REQ client. A set_var from REQ arrives as five frames, 5 - 2 = 3,
        // and gets two zeros; a get_var arrives as four, 4 - 2 = 2, and gets the value too.
        const std::size_t body = count >= 2 && frames[1].size() == 0 ? 2 : 1;
        const bool get_like = count - body == 2;
        // The identity goes back first because ROUTER picks the peer by it; the delimiter follows
        // because REQ expects it.
        for (std::size_t i = 0; i < body; ++i) router.send(frames[i], zmq::send_flags::sndmore);
        router.send(zmq::buffer(zero), zmq::send_flags::sndmore);
        router.send(zmq::buffer(zero), get_like ? zmq::send_flags::sndmore : zmq::send_flags::none);
        if (get_like) router.send(zmq::buffer(o.value), zmq::send_flags::none);
      }
    } catch (const zmq::error_t &) {
      // context shut down
    }
    router.close();
  });

  std::printf("ready\n");
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Wakes the server thread from its blocking recv with an exception; the join would otherwise
  // wait forever.
  context.shutdown();
  server.join();
  return 0;
}

// --- load -------------------------------------------------------------------

struct ClientResult {
  std::vector<std::uint32_t> latencies_ns;  // calls completed in the measured window
  // Counts bad replies from every phase, warm-up included, unlike the latencies.
  std::uint64_t errors = 0;
};

// A frame of the wrong size gives INT32_MIN, which can't pass for the 0 of success. memcpy avoids
// an unaligned read.
std::int32_t int32_of(const zmq::message_t &frame) {
  if (frame.size() != 4) return INT32_MIN;
  std::uint32_t bits = 0;
  std::memcpy(&bits, frame.data(), 4);
  return static_cast<std::int32_t>(bits);
}

void run_client(const Options &o, zmq::context_t &context, std::atomic<int> &phase,
                ClientResult &result) {
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, 5000);
  socket.connect(o.endpoint);
  const bool set = o.op == "set";
  const std::string procedure = set ? "set_var" : "get_var";
  // Room for 1,048,576 calls, so that the vector doesn't grow and copy between calls before then.
  result.latencies_ns.reserve(1 << 20);
  zmq::message_t reply[4];

  while (phase.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  int current;
  // The phase is read once, before the call. A call begun in phase 2 is therefore recorded even if
  // it ends after the stop, and one begun in warm-up is not, even if it ends later.
  while ((current = phase.load(std::memory_order_relaxed)) < 3) {
    const auto start = Clock::now();
    socket.send(zmq::buffer(procedure), zmq::send_flags::sndmore);
    if (set) {
      socket.send(zmq::buffer(o.name), zmq::send_flags::sndmore);
      socket.send(zmq::buffer(o.value), zmq::send_flags::none);
    } else {
      socket.send(zmq::buffer(o.name), zmq::send_flags::none);
    }
    std::size_t count = 0;
    bool more = true;
    while (more) {
      // Frames past the fourth overwrite the last slot, while count goes on rising and so exposes
      // a reply that is too long.
      zmq::message_t &frame = reply[std::min<std::size_t>(count, 3)];
      // An empty result means the receive timeout ran out. REQ can't send again before it has its
      // reply, so the whole process ends here.
      if (!socket.recv(frame)) {
        std::fprintf(stderr, "rpc_loadgen: no reply within 5 s from %s\n", o.endpoint.c_str());
        std::exit(1);
      }
      more = frame.more();
      ++count;
    }
    const auto elapsed = Clock::now() - start;
    // The count is tested first, so frames left in reply from an earlier call are never taken for
    // this one's.
    const bool ok = count == (set ? 2u : 3u) && int32_of(reply[0]) == 0 && int32_of(reply[1]) == 0;
    if (!ok) ++result.errors;
    if (current == 2) {
      // 32 bits of nanoseconds reach about 4.29 s, and slower calls are stored as that maximum.
      // Bad replies are recorded as well.
      result.latencies_ns.push_back(static_cast<std::uint32_t>(
          std::min<std::int64_t>(std::chrono::nanoseconds(elapsed).count(), UINT32_MAX)));
    }
  }
}

int run_load(const Options &o) {
  zmq::context_t context(o.io_threads);
  std::atomic<int> phase{0};  // 0 wait, 1 warm-up, 2 measured, 3 stop
  // Full size from the start, so the references given to the threads stay valid.
  std::vector<ClientResult> results(o.clients);
  std::vector<std::thread> clients;
  for (int i = 0; i < o.clients; ++i) {
    clients.emplace_back([&, i] { run_client(o, context, phase, results[i]); });
  }
  // Releases the clients spinning on phase 0, so thread creation stays out of the measured time.
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const auto start = Clock::now();
  phase = 2;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  phase = 3;
  // Taken before the joins, so the wait for the last calls doesn't lengthen the window and lower
  // the rate.
  const double measured = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread &t : clients) t.join();

  std::vector<std::uint32_t> all;
  std::uint64_t errors = 0;
  for (ClientResult &r : results) {
    all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    errors += r.errors;
  }
  if (all.empty()) {
    std::fprintf(stderr, "rpc_loadgen: no call completed\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  // Takes the sorted entry at p times the size, rounded down and capped at the last, in
  // microseconds. With 10 calls p50 is index 5 and p99 is index 9. The list must not be empty, or
  // size() - 1 would wrap; the check above sees to that.
  auto percentile = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))] / 1000.0;
  };
  std::printf("op=%s clients=%d calls=%zu errors=%llu rps=%.0f p50_us=%.1f p99_us=%.1f\n",
              o.op.c_str(), o.clients, all.size(), static_cast<unsigned long long>(errors),
              all.size() / measured, percentile(0.50), percentile(0.99));
  // A single bad reply makes the exit status 1, even though the figures are printed.
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = parse(argc, argv);
  // Catches what ZeroMQ throws on this thread, such as a bind to an endpoint already in use.
  try {
    return options.mode == "run" ? run_load(options) : serve_echo(options);
  } catch (const zmq::error_t &e) {
    std::fprintf(stderr, "rpc_loadgen: %s\n", e.what());
    return 1;
  }
}
