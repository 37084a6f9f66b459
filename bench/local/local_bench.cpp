// The local endpoint beside its baselines, in one run: a bare one-thread
// epoll echo over a unix socket (the floor), Redis over its unix socket, and
// vard over ZeroMQ ipc and over its local endpoint.
//
//   local_bench --local PATH --zmq ENDPOINT --redis PATH --vard-pid PID [--part P]
//
// --part calls, change or cpu runs only that part (default: all).
// Prints, for each: one client's get_var / set_var round trip (p50, p99),
// one client pipelined with a window of 64 (calls/s), 50 clients (calls/s),
// a change reaching a subscriber (p50; the floor: one write reaching a
// reader over a unix socket), and vard's processor time for 10,000 calls a
// second.  Redis is driven with the same loops (GET/SET in its own protocol).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "varstore/client.h"

namespace {

using Clock = std::chrono::steady_clock;
// Samples behind each latency figure. Sorted, index 10000 is the p50 and index 19800 the p99,
// which leaves 200 samples from there up.
constexpr int kRoundTrips = 20000;
// The Redis and echo callers send whole windows, so the counts handed to pipelined() are kept
// multiples of this: 6400 to warm up, 65536 a round.
constexpr int kWindow = 64;
constexpr int kClients = 50;
constexpr double kSeconds = 2.0;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Exits the program when the connection fails, so callers use the descriptor without a check. The
// zeroed address and the copy limit of size - 1 keep sun_path terminated.
int connect_unix(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return fd;
}

// Loops because a stream socket may accept only part of the bytes at a time. Returns false as soon
// as a write fails; an empty string succeeds without a write.
bool write_all(int fd, const std::string &s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A client of one system: one call, or `count` calls with `window` in flight.
struct System {
  std::string name;
  // Each call returns a new caller with a connection of its own, which is how many_clients_rate
  // gets one per thread. Caller is only declared here; naming it inside a function signature does
  // not need its definition.
  std::function<std::unique_ptr<struct Caller>()> make;
};

// Calls block until their replies are in, so timing a call times the whole round trip. A caller
// has no lock of its own and is used by one thread at a time. The destructor is virtual because
// callers are deleted through this type.
struct Caller {
  virtual ~Caller() = default;
  virtual void get() = 0;
  virtual void set() = 0;
  virtual void pipelined(int count, int window) = 0;
};

// ---- vard through the client library (ZeroMQ or local) ----
struct VardCaller : Caller {
  varc_client *client = nullptr;
  explicit VardCaller(const std::string &endpoint) {
    varc_options o{};
    o.endpoint = endpoint.c_str();
    o.timeout_ms = 20000;
    if (varc_open(&o, &client) != VAR_OK) {
      std::fprintf(stderr, "%s: %s\n", endpoint.c_str(), varc_open_error());
      std::exit(1);
    }
  }
  ~VardCaller() override { varc_close(client); }
  void get() override {
    char buf[VAR_TEXT_SIZE];
    if (varc_get_var(client, "bench", buf) != VAR_OK) fail();
  }
  void set() override {
    if (varc_set_var(client, "bench", "12345") != VAR_OK) fail();
  }
  // The whole batch is built first and the library is given the window to keep, unlike the Redis
  // and echo callers, which send a window and then wait for all of it. Building the batch falls
  // inside the measured time.
  void pipelined(int count, int window) override {
    varc_batch *batch = varc_batch_new();
    for (int i = 0; i < count; ++i) varc_batch_get_var(batch, "bench");
    if (varc_run_batch(client, batch, window) != VAR_OK) fail();
    varc_batch_free(batch);
  }
  void fail() {
    std::fprintf(stderr, "call failed: %s\n", varc_last_error(client));
    std::exit(1);
  }
};

// ---- Redis, its own protocol over its unix socket ----
struct RedisCaller : Caller {
  int fd;
  // Bytes received but not yet counted as replies. A read may end in the middle of a reply, so the
  // rest stays here for the next pass or the next call.
  std::string in;
  explicit RedisCaller(const std::string &path) : fd(connect_unix(path)) {}
  ~RedisCaller() override { close(fd); }
  // Reads `count` replies of GET ($5\r\n12345\r\n) or SET (+OK\r\n).
  void replies(int count) {
    char buf[65536];
    int seen = 0;
    std::size_t at = 0;
    while (seen < count) {
      // Without a line end the head of the reply is incomplete: read more and search again from
      // the same position.
      const std::size_t end = in.find("\r\n", at);
      if (end == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) std::exit(1);
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A '$' reply has a body after its head line. For $5\r\n12345\r\n at position 0, end is 2
      // and length 5, so the reply is complete at 2 + 2 + 5 + 2 = 11 bytes, and the next one
      // starts at 11. A +OK\r\n reply has end 3 and the next starts at 5.
      if (in[at] == '$') {
        const std::size_t length = std::strtoul(in.c_str() + at + 1, nullptr, 10);
        if (in.size() < end + 2 + length + 2) {
          const ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) std::exit(1);
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        at = end + 2 + length + 2;
      } else {
        at = end + 2;
      }
      ++seen;
    }
    // Counted replies are dropped in one go, not one by one, so the remaining bytes are moved once
    // per call.
    in.erase(0, at);
  }
  void get() override {
    write_all(fd, "*2\r\n$3\r\nGET\r\n$5\r\nbench\r\n");
    replies(1);
  }
  void set() override {
    write_all(fd, "*3\r\n$3\r\nSET\r\n$5\r\nbench\r\n$5\r\n12345\r\n");
    replies(1);
  }
  void pipelined(int count, int window) override {
    const std::string one = "*2\r\n$3\r\nGET\r\n$5\r\nbench\r\n";
    std::string many;
    for (int i = 0; i < window; ++i) many += one;
    // Each pass sends one full window and waits for all its replies, so the count is in effect
    // rounded up to a multiple of the window: 100 calls with a window of 64 would send 128.
    for (int done = 0; done < count; done += window) {
      write_all(fd, many);
      replies(window);
    }
  }
};

// ---- the bare echo: one thread, epoll, a unix socket ----
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    // bind fails if the path already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener_, 256) != 0) {
      std::perror("echo");
      std::exit(1);
    }
    // Started last, when the listener is already bound and listening: run() uses it at once, and a
    // client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    // The flag is set before the connection is made: the connection wakes epoll_wait, and the loop
    // then sees the flag without sitting out its timeout. The listener is closed only after the
    // join, since the thread uses it until then.
    stop_ = true;
    const int poke = connect_unix(path_);
    close(poke);
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }

 private:
  void run() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{EPOLLIN, {.fd = listener_}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &e);
    epoll_event ready[64];
    char buf[65536];
    while (!stop_) {
      const int n = epoll_wait(ep, ready, 64, 200);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == listener_) {
          // Accepted sockets are left blocking, so write_all can send a whole echo without
          // handling a full buffer itself.
          const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            epoll_event ce{EPOLLIN, {.fd = c}};
            epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
          }
          continue;
        }
        // The polling is level-triggered, so bytes beyond one buffer are reported again on the
        // next wait. End of stream, a read error or a failed write all end the connection.
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0 || !write_all(fd, std::string(buf, static_cast<std::size_t>(got)))) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
        }
      }
    }
    close(ep);
  }
  std::string path_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct EchoCaller : Caller {
  int fd;
  // The size of a get_var request on the local endpoint.
  const std::string message = std::string(24, 'm');
  explicit EchoCaller(const std::string &path) : fd(connect_unix(path)) {}
  ~EchoCaller() override { close(fd); }
  // Echoed bytes carry no message borders, so replies are counted by size alone. Each read is
  // capped at what is still owed.
  void take(std::size_t bytes) {
    char buf[65536];
    while (bytes > 0) {
      const ssize_t n = read(fd, buf, std::min(sizeof buf, bytes));
      if (n <= 0) std::exit(1);
      bytes -= static_cast<std::size_t>(n);
    }
  }
  void get() override {
    write_all(fd, message);
    take(message.size());
  }
  // The echo stores nothing, so its set figures are a second measurement of the same exchange.
  void set() override { get(); }
  void pipelined(int count, int window) override {
    std::string many;
    for (int i = 0; i < window; ++i) many += message;
    for (int done = 0; done < count; done += window) {
      write_all(fd, many);
      take(many.size());
    }
  }
};

// ---- measurements ----
struct Percentiles {
  double p50, p99;
};

Percentiles round_trips(Caller &caller, bool set) {
  // Calls that are not measured, so that connection setup and cold caches stay out of the samples.
  for (int i = 0; i < 2000; ++i) set ? caller.set() : caller.get();
  std::vector<double> took(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    set ? caller.set() : caller.get();
    took[i] = micros(Clock::now() - t0);
  }
  std::sort(took.begin(), took.end());
  return {took[kRoundTrips / 2], took[kRoundTrips * 99 / 100]};
}

// After a warm-up of 100 windows, runs rounds of 65536 calls and looks at the clock only between
// them. The last round therefore overruns kSeconds, and the rate is divided by the time really
// taken.
double pipelined_rate(Caller &caller) {
  caller.pipelined(kWindow * 100, kWindow);
  const int per_round = kWindow * 1024;
  int calls = 0;
  const auto t0 = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - t0).count() < kSeconds) {
    caller.pipelined(per_round, kWindow);
    calls += per_round;
  }
  return calls / std::chrono::duration<double>(Clock::now() - t0).count();
}

double many_clients_rate(const System &system) {
  std::vector<std::unique_ptr<Caller>> callers;
  // All connections are opened before the clock starts, and the threads spin on go so that they
  // begin together.
  for (int i = 0; i < kClients; ++i) callers.push_back(system.make());
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (auto &caller : callers) {
    threads.emplace_back([&, c = caller.get()] {
      while (!go) std::this_thread::yield();
      // Counted locally and added once at the end; a shared counter updated on every call would
      // make the threads contend with each other.
      long mine = 0;
      while (!stop) {
        c->get();
        ++mine;
      }
      calls += mine;
    });
  }
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto &t : threads) t.join();
  // The time is taken after the joins, so calls that finish after stop are counted along with the
  // time they took.
  return calls / std::chrono::duration<double>(Clock::now() - t0).count();
}

// User plus system time of a process so far, in seconds. The command name in the stat line may
// itself hold spaces and parentheses, so splitting starts after the last ')'. The first field
// there is the line's third, which puts utime (14th) at index 11 and stime (15th) at 12. With 100
// ticks a second, 250 + 50 ticks give 3.0.
double cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close_paren = text.rfind(')');
  std::vector<std::string> fields;
  std::size_t at = close_paren + 2;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// vard's processor share (percent of one core) while one client calls
// 10,000 times a second for 3 s.
double cpu_at_10k(Caller &caller, int pid) {
  const double before = cpu_seconds(pid);
  const auto t0 = Clock::now();
  const auto step = std::chrono::microseconds(100);
  auto next = t0;
  for (int i = 0; i < 30000; ++i) {
    caller.get();
    // The schedule advances from its own last value, not from the current time, so a late call is
    // followed by shorter sleeps and the average stays at one call per 100 us as long as calls are
    // fast enough.
    next += step;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Divides by the measured time, not a fixed 3 s: 0.6 s of processor time over 3 s gives 20.
  return 100.0 * (cpu_seconds(pid) - before) / wall;
}

// Puts a 4-byte length, low byte first on any host, before each frame; the top bit is set on every
// frame but the last. {"set_var", "bench", "100000"} becomes heads 0x80000007, 0x80000005 and 6,
// 30 bytes in all.
std::string local_message(const std::vector<std::string> &frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::uint32_t h = static_cast<std::uint32_t>(frames[i].size());
    if (i + 1 < frames.size()) h |= 0x80000000u;
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(h >> (8 * b)));
    out += frames[i];
  }
  return out;
}

// A change reaching a subscriber of the local endpoint: from the moment a
// set_var request is written (on a connection of its own) to the event's
// arrival at the subscriber; the set's reply is read afterwards.
double change_to_subscriber(const std::string &local_path) {
  const int fd = connect_unix(local_path);
  const int writer = connect_unix(local_path);
  write_all(fd, local_message({"subscribe", std::string(16, '\0'), "bench"}));
  std::vector<double> took;
  char buf[65536];
  std::string seen;  // the subscribe's snapshot first
  // Waits for the end of the snapshot so that none of it is read inside a timed round. The search
  // covers all bytes so far, as the word may be split between two reads.
  while (seen.find("synced") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) std::exit(1);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  for (int i = 0; i < 3000; ++i) {
    // Values run from 100000 to 102999, all of one length and all different, so an event for an
    // earlier value does not end the wait for this one.
    const std::string value = std::to_string(100000 + i);
    const std::string request = local_message({"set_var", "bench", value});
    const auto t0 = Clock::now();
    write_all(writer, request);
    std::string got;
    while (got.find(value) == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) std::exit(1);
      got.append(buf, static_cast<std::size_t>(n));
    }
    took.push_back(micros(Clock::now() - t0));
    // The set's reply: status and result, 16 bytes.
    std::size_t reply = 0;
    // Takes exactly the reply's bytes, outside the timed part, so replies do not pile up on the
    // writer's connection.
    while (reply < 16) {
      const ssize_t n = read(writer, buf, 16 - reply);
      if (n <= 0) std::exit(1);
      reply += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  close(writer);
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// The floor: one write reaching a reader blocked on the other end.
double bare_write_read() {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  std::vector<double> took;
  // The send time of the one message in flight, kept as a plain tick count so that it fits an
  // atomic.
  std::atomic<Clock::rep> sent_at{0};
  std::thread reader([&] {
    char b[64];
    for (int i = 0; i < 3000; ++i) {
      if (read(pair[1], b, sizeof b) <= 0) return;
      took.push_back(micros(Clock::now().time_since_epoch() -
                            Clock::duration(sent_at.load(std::memory_order_acquire))));
      // The sender waits for this byte before the next round; otherwise it could overwrite sent_at
      // before the reader had used it.
      write(pair[1], "k", 1);
    }
  });
  char ack;
  for (int i = 0; i < 3000; ++i) {
    // Stored before the write, so the reader woken by these bytes finds this round's time.
    sent_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    write(pair[0], "events-record", 13);
    read(pair[0], &ack, 1);
  }
  // Only the reader thread fills took, so it must have ended before the samples are sorted here.
  reader.join();
  close(pair[0]);
  close(pair[1]);
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::string local, zmq, redis, part;
  int pid = 0;
  // Arguments are taken in pairs of flag and value. An unknown flag is skipped with its value, and
  // a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--local") local = argv[i + 1];
    if (flag == "--zmq") zmq = argv[i + 1];
    if (flag == "--redis") redis = argv[i + 1];
    if (flag == "--vard-pid") pid = std::atoi(argv[i + 1]);
    if (flag == "--part") part = argv[i + 1];
  }
  const auto runs = [&part](const char *name) { return part.empty() || part == name; };
  const std::string echo_path = local + ".echo";
  EchoServer echo(echo_path);
  {
    // Creates the variable that the vard callers read and write, before any of them runs. The
    // block closes this client again before the measurements.
    VardCaller setup("unix://" + local);
    var_info info{};
    std::strcpy(info.name, "bench");
    std::strcpy(info.initval, "12345");
    int32_t id = 0;
    varc_create_var(setup.client, &info, &id);
  }
  const std::vector<System> systems = {
      {"bare epoll echo", [&] { return std::make_unique<EchoCaller>(echo_path); }},
      {"redis (unix)", [&] { return std::make_unique<RedisCaller>(redis); }},
      {"vard zeromq ipc", [&] { return std::make_unique<VardCaller>(zmq); }},
      {"vard local", [&] { return std::make_unique<VardCaller>("unix://" + local); }},
  };
  if (runs("calls"))
    std::printf("%-18s %10s %10s %10s %10s %14s %14s\n", "system", "get p50", "get p99", "set p50",
                "set p99", "window 64/s", "50 clients/s");
  for (const System &system : systems) {
    if (!runs("calls")) break;
    auto caller = system.make();
    const Percentiles get = round_trips(*caller, false);
    const Percentiles set = round_trips(*caller, true);
    const double pipelined = pipelined_rate(*caller);
    // Closes the single client's connection, so that only the 50 new ones are open in the next
    // measurement.
    caller.reset();
    const double many = many_clients_rate(system);
    std::printf("%-18s %8.1fus %8.1fus %8.1fus %8.1fus %14.0f %14.0f\n", system.name.c_str(),
                get.p50, get.p99, set.p50, set.p99, pipelined, many);
    std::fflush(stdout);
  }
  if (runs("change"))
    std::printf(
        "change to a local subscriber p50: %.1f us (bare write+read over a unix socket: %.1f us)\n",
        change_to_subscriber(local), bare_write_read());
  // Without --vard-pid the pid stays 0 and this part is skipped, as there is no process whose time
  // could be read.
  if (pid > 0 && runs("cpu")) {
    VardCaller over_zmq(zmq);
    const double zmq_cpu = cpu_at_10k(over_zmq, pid);
    // The ZeroMQ client is still connected here but makes no calls while the local endpoint is
    // measured.
    VardCaller over_local("unix://" + local);
    const double local_cpu = cpu_at_10k(over_local, pid);
    std::printf("vard CPU at 10k calls/s: zeromq %.1f%% of a core, local %.1f%%\n", zmq_cpu,
                local_cpu);
  }
  return 0;
}
