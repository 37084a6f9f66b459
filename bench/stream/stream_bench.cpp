// stream_bench MODE [SECONDS]: the change stream measured beside its
// baselines in the same run.
//
//   throughput  one writer at full speed over 100,000 variables, one
//               subscriber: events delivered per second; beside it Redis
//               (redis-server started here, notify-keyspace-events KA, a SET
//               loop from one client, one keyspace subscriber)
//   latency     a write every 2 ms, time from the write to the subscriber's
//               hand; beside it a bare ZeroMQ PUB/SUB of the same sizes
//   fanout      100 subscribers of everything, 10,000 changes a second: how
//               far behind the slowest is, and the server's CPU
//   handle      ns per handle write: with the remote-call module bound and
//               no subscriber, with one subscriber, and a lock pair
//               (stream_bench.sh runs it once more without the module)
//   rotating    ns per handle write rotating over 100,000 variables, with
//               no subscriber, one reading as fast as it can and one
//               reading 20,000 events a second
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench_clock.h"
#include "varstore/client.hpp"
#include "varstore/varstore.h"

namespace {

using stream_bench::monotonic_ns;

// A library host in this process with n integer variables v0..v(n-1); the
// threads that its start made are the server's.
class Host {
 public:
  // The endpoint and settings variables are set before var_init so that the library starts with
  // them. A fresh directory for each Host keeps its sockets and files apart from those of other
  // runs.
  explicit Host(int variables, const char *initval = "0") {
    char pattern[] = "/tmp/stream-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("VARSTORE_RPC_ENDPOINT", ("ipc://" + dir_ + "/rpc").c_str(), 1);
    setenv("VARSTORE_SETTINGS", (dir_ + "/settings.ini").c_str(), 1);
    setenv("VARSTORE_TRACE_LEVEL", "-1", 1);
    // Whatever thread appears between this reading and the one after var_load is counted as the
    // server's, so the process must start no other threads in between.
    const auto before = stream_bench::threads();
    var_init();
    var_load((dir_ + "/var.dat").c_str());
    for (int tid : stream_bench::threads()) {
      if (before.count(tid) == 0) server_threads.insert(tid);
    }
    for (int i = 0; i < variables; ++i) {
      var_info info{};
      std::snprintf(info.name, sizeof(info.name), "v%d", i);
      std::snprintf(info.initval, sizeof(info.initval), "%s", initval);
      create_var(&info);
      // create_var puts the new id into info, and the handle is fetched with it. Handles are
      // stored in creation order, so handles[i] belongs to v<i>.
      handles.push_back(get_ipvar(info.id));
    }
  }
  // The library is shut down before its directory is removed. Callers declare their Subscription
  // after the Host, so reverse destruction closes the subscription first.
  ~Host() {
    var_deinit();
    std::filesystem::remove_all(dir_);
  }
  std::string events() const { return "ipc://" + dir_ + "/events"; }
  const std::string &dir() const { return dir_; }

  // Not freed by Host; they come from the library and are used only while the Host lives.
  std::vector<ipvar *> handles;
  // Used by fanout() to charge CPU to the server and not to the readers and the writer in the same
  // process.
  std::set<int> server_threads;

 private:
  std::string dir_;
};

// Ends the whole process on failure, so callers can use the result without a check.
varstore::Subscription subscribe(const Host &host) {
  varstore::SubscribeOptions o;
  o.connection.endpoint = host.events();
  auto r = varstore::Subscription::open(o);
  if (!r) {
    std::fprintf(stderr, "stream_bench: cannot subscribe: %s\n", varc_open_error());
    std::exit(1);
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(r.value);
}

// Reads up to the end of the snapshot.
void synced(varstore::Subscription &sub) {
  for (;;) {
    // The 10 s apply to each event, not to the whole snapshot. Reading the snapshot away before a
    // measurement keeps its events out of the counts.
    auto e = sub.next(10'000);
    if (!e) {
      std::fprintf(stderr, "stream_bench: no snapshot: %s\n", sub.error().c_str());
      std::exit(1);
    }
    if (e.value.kind == VARC_EVENT_SYNCED) return;
  }
}

// ---- throughput ----

double varstore_throughput(double seconds) {
  Host host(100'000);
  auto sub = subscribe(host);
  synced(sub);
  std::atomic<bool> writing{true};
  std::atomic<long long> delivered{0};
  // Counts in a local variable and stores it once at the end, so that counting causes no traffic
  // between the two threads. The 100 ms limit lets the loop notice the end of writing even when no
  // event comes.
  std::thread reader([&] {
    long long n = 0;
    varc_event e;
    while (writing.load(std::memory_order_relaxed)) {
      if (varc_next_event(sub.handle(), &e, 100) == VAR_OK) ++n;
    }
    delivered.store(n);
  });
  const auto &h = host.handles;
  const std::int64_t start = monotonic_ns();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  long long writes = 0;
  for (std::size_t i = 0; monotonic_ns() < end;) {
    // The clock is read once per 1000 writes, so that its cost hardly enters the figure. i runs on
    // across batches: write 100,000 goes to v0 again, with a value 100,000 higher than its last
    // one.
    for (int k = 0; k < 1000; ++k, ++i) ipvar_seti(h[i % h.size()], static_cast<int>(i));
    writes += 1000;
  }
  writing.store(false);
  reader.join();
  // Taken after the join, so the time covers everything the reader counted. Events still waiting
  // when it stops are not counted as delivered.
  const double elapsed = (monotonic_ns() - start) / 1e9;
  std::printf("  varstore: %.0f writes/s, %.0f events/s delivered\n", writes / elapsed,
              delivered.load() / elapsed);
  return delivered.load() / elapsed;
}

// Redis as the stream's reference: its own server, one SET loop, one
// keyspace subscriber, over a unix socket.
double redis_throughput(double seconds) {
  char pattern[] = "/tmp/stream-bench-redis-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string socket = dir + "/redis.sock";
  const pid_t server = fork();
  if (server == 0) {
    // Port 0 leaves only the unix socket. The pubsub buffer limit of 0 0 0 means no limit, so
    // Redis does not cut off a subscriber that falls behind the writer.
    execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket.c_str(), "--save",
           "", "--appendonly", "no", "--notify-keyspace-events", "KA",
           "--client-output-buffer-limit", "pubsub", "0", "0", "0", "--dir", dir.c_str(),
           "--logfile", (dir + "/redis.log").c_str(), static_cast<char *>(nullptr));
    // Reached only if redis-server could not be started. _exit leaves the child without running
    // the exit handlers it shares with the parent.
    _exit(127);
  }
  redisContext *sub = nullptr;
  // Tries for about 4 s (200 times 20 ms) while the server creates its socket. A failed attempt
  // still returns a context holding the error, which has to be freed.
  for (int i = 0; i < 200 && sub == nullptr; ++i) {
    redisContext *c = redisConnectUnix(socket.c_str());
    if (c != nullptr && c->err == 0) {
      sub = c;
    } else {
      if (c != nullptr) redisFree(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  double rate = 0;
  if (sub == nullptr) {
    std::printf("  redis: skipped (redis-server did not start)\n");
  } else {
    // The confirmation is read here, so the reader below counts only keyspace messages.
    redisReply *r = static_cast<redisReply *>(redisCommand(sub, "PSUBSCRIBE __keyspace@0__:*"));
    freeReplyObject(r);
    std::atomic<bool> writing{true};
    std::atomic<long long> delivered{0};
    std::thread reader([&] {
      long long n = 0;
      timeval tv{0, 100'000};
      // Without a limit the reader could block after the last SET and never see writing become
      // false. hiredis reports the timeout as an error, which ends the loop.
      redisSetTimeout(sub, tv);
      while (writing.load(std::memory_order_relaxed)) {
        void *reply = nullptr;
        if (redisGetReply(sub, &reply) != REDIS_OK) break;
        freeReplyObject(reply);
        ++n;
      }
      delivered.store(n);
    });
    // A second connection is needed, as the first one is taken up by its subscription.
    redisContext *writer = redisConnectUnix(socket.c_str());
    const std::int64_t start = monotonic_ns();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    long long writes = 0;
    char key[32];
    while (monotonic_ns() < end) {
      for (int k = 0; k < 100; ++k, ++writes) {
        std::snprintf(key, sizeof(key), "v%lld", writes % 100'000);
        // Each SET waits for its reply before the next is sent. The keys cycle through v0 to
        // v99999, the same names as on the varstore side.
        freeReplyObject(redisCommand(writer, "SET %s %lld", key, writes));
      }
    }
    writing.store(false);
    reader.join();
    const double elapsed = (monotonic_ns() - start) / 1e9;
    rate = delivered.load() / elapsed;
    std::printf("  redis:    %.0f writes/s, %.0f events/s delivered\n", writes / elapsed, rate);
    redisFree(writer);
    redisFree(sub);
  }
  kill(server, SIGTERM);
  // Waits for the server to end before its directory is removed, and also collects a child that
  // had already exited because the start failed.
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rate;
}

void throughput(double seconds) {
  std::printf("throughput: one writer at full speed over 100,000 variables, one subscriber\n");
  const double ours = varstore_throughput(seconds);
  const double redis = redis_throughput(seconds);
  // A rate of 0 means that Redis was skipped, so no ratio is printed. The absolute target is
  // judged either way.
  if (redis > 0) std::printf("  ratio varstore/redis: %.1fx (target >= 3x)\n", ours / redis);
  std::printf("  target >= 1,000,000 events/s: %s\n", ours >= 1e6 ? "met" : "NOT met");
}

// ---- latency ----

constexpr int kLatencySamples = 2000;
// With 2000 samples the writing takes at least 4 s on each side, and neither side is driven to its
// full speed.
constexpr auto kLatencyPeriod = std::chrono::milliseconds(2);

void latency() {
  std::printf("latency: a write every 2 ms, %d samples, write to subscriber's hand\n",
              kLatencySamples);
  std::vector<double> ours;
  std::size_t record_size = 0;
  {
    // The initial 0.5 makes v0 a real, fitting the double written below. The enclosing block ends
    // this Host before the bare transport is measured.
    Host host(1, "0.5");
    auto sub = subscribe(host);
    synced(sub);
    std::thread writer([&] {
      for (int i = 0; i < kLatencySamples; ++i) {
        std::this_thread::sleep_for(kLatencyPeriod);
        // The value written is the sending time itself. Writer and reader use the same clock in
        // one process, so the difference is the latency. A double holds whole nanoseconds exactly
        // up to 2^53, about 104 days of this clock.
        ipvar_setd(host.handles[0], static_cast<double>(monotonic_ns()));
      }
    });
    // Fewer events than writes are accepted; the loop then ends in the quiet period, and the
    // number of samples is printed with the result.
    while (static_cast<int>(ours.size()) < kLatencySamples) {
      auto e = sub.next(500);  // the writer is done when the stream goes quiet
      if (!e) break;
      const double sent = std::stod(e.value.value);
      ours.push_back((monotonic_ns() - sent) / 1000.0);
      // Keeps the size of the last event for the ZeroMQ payload: a 20-character value of v0 gives
      // 32 + 2 + 20 = 54 bytes.
      record_size = 32 + e.value.name.size() + e.value.value.size();
    }
    writer.join();
  }
  // The bare transport: PUB/SUB over ipc, frames of the same sizes.
  std::vector<double> bare;
  {
    zmq::context_t context;
    zmq::socket_t pub(context, zmq::socket_type::pub), sub(context, zmq::socket_type::sub);
    char pattern[] = "/tmp/stream-bench-zmq-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    pub.bind("ipc://" + dir + "/pubsub");
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect("ipc://" + dir + "/pubsub");
    // A PUB socket drops messages for which it knows no subscriber yet, so the connection gets
    // time to settle before the first send.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // From here on only this thread uses pub and only the main thread uses sub, as a ZeroMQ socket
    // must not be used by two threads at once.
    std::thread writer([&] {
      std::string payload(record_size, 'x');
      for (int i = 0; i < kLatencySamples; ++i) {
        std::this_thread::sleep_for(kLatencyPeriod);
        const std::int64_t now = monotonic_ns();
        // The sending time takes the first eight bytes of the payload, where the receiver copies
        // it out again.
        std::memcpy(payload.data(), &now, sizeof(now));
        pub.send(zmq::buffer("events", 6), zmq::send_flags::sndmore);
        pub.send(zmq::buffer("12345678", 8), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(payload), zmq::send_flags::none);
      }
    });
    // Set before the first receive, so that a lost message ends the loop after 5 s and does not
    // block it for good.
    sub.set(zmq::sockopt::rcvtimeo, 5000);
    while (static_cast<int>(bare.size()) < kLatencySamples) {
      zmq::message_t a, b, c;
      // The three frames form one message that arrives whole or not at all, so the three receives
      // stay aligned and c is always the payload.
      if (!sub.recv(a) || !sub.recv(b) || !sub.recv(c)) break;
      std::int64_t sent = 0;
      std::memcpy(&sent, c.data(), sizeof(sent));
      bare.push_back((monotonic_ns() - sent) / 1000.0);
    }
    writer.join();
    std::filesystem::remove_all(dir);
  }
  const double m_ours = stream_bench::median(ours), m_bare = stream_bench::median(bare);
  std::printf("  varstore:  median %.1f us, p99 %.1f us (%zu samples)\n", m_ours,
              stream_bench::percentile(ours, 0.99), ours.size());
  std::printf("  zmq pub/sub: median %.1f us, p99 %.1f us (%zu samples)\n", m_bare,
              stream_bench::percentile(bare, 0.99), bare.size());
  std::printf("  ratio of medians: %.2fx (target <= 1.2x)\n", m_ours / m_bare);
}

// ---- fanout ----

void fanout(double seconds) {
  constexpr int kSubscribers = 100;
  constexpr int kVariables = 1000;
  constexpr int kRate = 10'000;
  std::printf("fanout: %d subscribers of everything, %d changes/s for %.0f s\n", kSubscribers,
              kRate, seconds);
  Host host(kVariables);
  std::vector<varstore::Subscription> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(subscribe(host));
  // All subscribers are past their snapshots before the first write, so received counts changes
  // only.
  for (auto &s : subs) synced(s);
  std::atomic<bool> done{false};
  // Sized before the threads start and never resized. Each reader touches only its own index, so
  // no lock is needed, and the main thread reads them after the joins.
  std::vector<long long> received(kSubscribers, 0), skipped(kSubscribers, 0);
  std::vector<std::int64_t> finished(kSubscribers, 0);
  // For 2 seconds this is 20,000. Values count up from 1, so only the final write carries this
  // number, and a reader that sees it has caught up.
  const int last_value = static_cast<int>(kRate * seconds);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      varc_event e;
      while (!done.load()) {
        if (varc_next_event(subs[i].handle(), &e, 100) != VAR_OK) continue;
        ++received[i];
        skipped[i] += e.skipped;
        if (std::atoi(e.value) == last_value) finished[i] = monotonic_ns();
      }
    });
  }
  // The publisher's threads are picked out of the server's by name, so its CPU is a part of the
  // total and not an addition to it.
  const auto publisher = stream_bench::named(host.server_threads, "varstore-events");
  const double cpu_before = stream_bench::cpu_seconds(host.server_threads);
  const double publisher_before = stream_bench::cpu_seconds(publisher);
  const std::int64_t start = monotonic_ns();
  for (int n = 1; n <= last_value; ++n) {
    // Counted from the start and not from the previous write, so delays do not add up: write 1 is
    // due after 100 us, write 10,000 after 1 s. A late writer skips the sleep until it has caught
    // up. The 64-bit factor keeps the product from overflowing.
    const std::int64_t due = start + static_cast<std::int64_t>(n) * 1'000'000'000 / kRate;
    while (monotonic_ns() < due) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ipvar_seti(host.handles[n % kVariables], n);
  }
  // The end and the CPU readings are taken before the pause below, so the percentages cover the
  // time of writing only.
  const std::int64_t end = monotonic_ns();
  const double cpu = stream_bench::cpu_seconds(host.server_threads) - cpu_before;
  const double publisher_cpu = stream_bench::cpu_seconds(publisher) - publisher_before;
  // Time for slow subscribers to reach the last value; one that needs longer counts as not
  // finished.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  done.store(true);
  for (auto &t : readers) t.join();
  double worst_lag_ms = 0;
  long long fewest = received[0], most_skipped = 0;
  int finished_count = 0;
  for (int i = 0; i < kSubscribers; ++i) {
    fewest = std::min(fewest, received[i]);
    most_skipped = std::max(most_skipped, skipped[i]);
    if (finished[i] != 0) {
      ++finished_count;
      // A reader can see the last value before end is read, which gives a negative lag. Starting
      // the maximum at 0 turns that into no lag.
      worst_lag_ms = std::max(worst_lag_ms, (finished[i] - end) / 1e6);
    }
  }
  const double elapsed = (end - start) / 1e9;
  std::printf("  writes: %d in %.2f s (%.0f/s)\n", last_value, elapsed, last_value / elapsed);
  std::printf(
      "  subscribers with the last value: %d of %d; slowest %.1f ms after the last "
      "write\n",
      finished_count, kSubscribers, worst_lag_ms);
  std::printf("  fewest events received by one subscriber: %lld; most skipped: %lld\n", fewest,
              most_skipped);
  std::printf(
      "  server CPU (publisher, serving and ZeroMQ threads): %.2f s in %.2f s = %.0f%% "
      "of one core\n",
      cpu, elapsed, 100 * cpu / elapsed);
  std::printf("  of which the publisher thread: %.0f%% of one core\n",
              100 * publisher_cpu / elapsed);
}

// ---- handle writes ----

double ns_per_write(ipvar *h, long long n) {
  const std::int64_t start = monotonic_ns();
  for (long long i = 0; i < n; ++i) ipvar_seti(h, static_cast<int>(i));
  return static_cast<double>(monotonic_ns() - start) / n;
}

// Runs measure while a subscriber of everything reads, as fast as it can
// or at most per_second events a second (a consumer that does slow work,
// such as a bridge to another system).
template <typename Measure>
double with_subscriber(const Host &host, Measure &&measure, double per_second = 0) {
  auto sub = subscribe(host);
  synced(sub);
  std::atomic<bool> reading{true};
  // Needs no atomic: only the reader changes it, and it is read after the join.
  long long events = 0;
  std::thread reader([&] {
    varc_event e;
    const std::int64_t began = monotonic_ns();
    while (reading.load()) {
      // Sleeps while the count is ahead of the allowance. At 20,000 a second, 10,000 events are
      // allowed after 0.5 s, so the reader pauses once it has taken 10,001. A rate of 0 turns the
      // pacing off.
      if (per_second > 0 && events > (monotonic_ns() - began) / 1e9 * per_second) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      if (varc_next_event(sub.handle(), &e, 100) == VAR_OK) ++events;
    }
  });
  const std::int64_t start = monotonic_ns();
  const double figure = measure();
  // Covers measure() alone, without the wait for the reader to stop, which can take up to 100 ms.
  const double seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
  reading.store(false);
  reader.join();
  std::printf("  (the subscriber took %.0f events a second)\n", events / seconds);
  return figure;
}

void handle_writes() {
  constexpr long long kWrites = 20'000'000;
  Host host(1);
  ipvar *h = host.handles[0];
  // Two million writes whose result is dropped, so that the first timed run does not carry the
  // start-up costs.
  ns_per_write(h, kWrites / 10);  // warm up
  const double idle = ns_per_write(h, kWrites);
  std::mutex m;
  std::atomic<int> guard{0};
  const std::int64_t start = monotonic_ns();
  // The yardstick for the figures above: a lock and unlock around one small store. No other thread
  // uses m, so this is the price without contention.
  for (long long i = 0; i < kWrites; ++i) {
    m.lock();
    guard.store(static_cast<int>(i), std::memory_order_relaxed);
    m.unlock();
  }
  const double lock_pair = static_cast<double>(monotonic_ns() - start) / kWrites;
  const char *module = std::getenv("STREAM_BENCH_NO_MODULE") ? "not bound" : "bound";
  std::printf("handle writes (rpc module %s):\n", module);
  std::printf("  no subscriber:   %.1f ns per write\n", idle);
  // The variable only selects the label and leaves out the subscriber; it does not unbind the
  // module itself. Without the module the subscriber run is left out because subscribe() ends the
  // process when it cannot connect.
  if (std::getenv("STREAM_BENCH_NO_MODULE") == nullptr) {
    const double watched = with_subscriber(host, [&] { return ns_per_write(h, kWrites); });
    std::printf("  one subscriber:  %.1f ns per write\n", watched);
    std::printf("  lock pair:       %.1f ns; one subscriber / lock pair = %.2fx (target <= 3x)\n",
                lock_pair, watched / lock_pair);
  } else {
    std::printf("  lock pair:       %.1f ns\n", lock_pair);
  }
}

// Writes rotating over many variables: with a subscriber, a write may meet
// a cell that the drain has just read.
double ns_per_rotating_write(const std::vector<ipvar *> &handles, long long n) {
  // Write i goes to handle i modulo the count, so a variable is written again only after all the
  // others have had their turn.
  const std::int64_t start = monotonic_ns();
  for (long long i = 0; i < n; ++i)
    ipvar_seti(handles[static_cast<std::size_t>(i) % handles.size()], static_cast<int>(i));
  return static_cast<double>(monotonic_ns() - start) / n;
}

void rotating_writes() {
  constexpr long long kWrites = 50'000'000;
  constexpr int kVariables = 100'000;
  Host host(kVariables);
  // Five million writes, 50 rounds over all variables, so every cell has been touched before the
  // timing starts.
  ns_per_rotating_write(host.handles, kWrites / 10);  // warm up
  double idle = ns_per_rotating_write(host.handles, kWrites);
  const double watched =
      with_subscriber(host, [&] { return ns_per_rotating_write(host.handles, kWrites); });
  // Held to 20,000 events a second, this subscriber takes far less than the writer produces,
  // unlike the one before, which reads without pause.
  const double slow = with_subscriber(
      host, [&] { return ns_per_rotating_write(host.handles, kWrites); }, 20000);
  // Measured again after both subscribers are gone, keeping the lower figure, so that a disturbed
  // first run does not make the ratios look better. With 4.0 and then 3.8 ns, a watched 7.6 ns is
  // reported as 2.00x.
  idle = std::min(idle, ns_per_rotating_write(host.handles, kWrites));
  std::printf("handle writes rotating over %d variables:\n", kVariables);
  std::printf("  no subscriber:          %.1f ns per write\n", idle);
  std::printf("  one busy subscriber:    %.1f ns per write: %.2fx\n", watched, watched / idle);
  std::printf("  one slow subscriber:    %.1f ns per write: %.2fx\n", slow, slow / idle);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  // Used by throughput and fanout only; the other modes run a fixed number of writes or samples.
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  // Without this, writing to a socket whose other end has closed would end the process; now the
  // call returns an error.
  signal(SIGPIPE, SIG_IGN);
  // Under "all" the modes run one after another. Each one's Host is destroyed before the next is
  // made, as the library serves the whole process.
  if (mode == "throughput" || mode == "all") throughput(seconds);
  if (mode == "latency" || mode == "all") latency();
  if (mode == "fanout" || mode == "all") fanout(seconds);
  if (mode == "handle" || mode == "all") handle_writes();
  if (mode == "rotating" || mode == "all") rotating_writes();
  return 0;
}
