// Fleet bridge benchmark, against a three-server JetStream cluster on
// loopback started here, each figure beside its baseline in the same run:
//  1. distinct variables a second that the bridge gets acknowledged by a
//     three-replica bucket, beside a bare libnats publisher of the same
//     puts (same subjects, headers, values and in-flight limit);
//  2. median lag from a write to a KV watcher at a low rate, beside the
//     bare publisher's lag from publish to the same watcher;
//  3. handle writes a second while the bridge is busy, beside the same
//     writes with no bridge, on a quiet cluster and while a bare publisher
//     keeps the cluster as busy as the bridge does: short runs of each in
//     alternating rounds, medians compared.
// Usage: fleet_bench [VARIABLES [short]]   (default 100000; "short":
// figures 1 and 2 alone)
#include <nats/nats.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge.h"
#include "common/event_format.h"
#include "fleet/names.h"
#include "nats_cluster.h"
#include "procedure_call.h"
#include "stream_entries.h"
#include "varstore/client.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

using Clock = std::chrono::steady_clock;
using varstore::vard::nats::Bridge;
using varstore::vard::nats::BridgeOptions;

constexpr int kInFlight = 256;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare publisher: the same puts as the bridge's, asynchronous, at most
// kInFlight unacknowledged.
double bare_publish(jsCtx *js, const std::string &bucket, int count, int round) {
  const auto start = Clock::now();
  char value[32];
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "v%d", i);
    const std::string subject = varstore::fleet::key_subject(bucket, key);
    std::snprintf(value, sizeof value, "%d", round * 1000000 + i);
    natsMsg *msg = nullptr;
    natsMsg_Create(&msg, subject.c_str(), nullptr, value, static_cast<int>(strlen(value)));
    natsMsgHeader_Set(msg, varstore::fleet::kTypeHeader, "int");
    natsMsgHeader_Set(msg, varstore::fleet::kTimeHeader, std::to_string(now_ns()).c_str());
    natsMsgHeader_Set(msg, varstore::fleet::kSeqHeader, std::to_string(i + 1).c_str());
    while (js_PublishMsgAsync(js, &msg, nullptr) != NATS_OK) {
    }
    natsMsg_Destroy(msg);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  js_PublishAsyncComplete(js, &po);
  return count / seconds_since(start);
}

double bridge_publish(Bridge &bridge, const std::vector<ipvar *> &handles, int round) {
  const uint64_t before = bridge.status().puts_total;
  const auto start = Clock::now();
  for (size_t i = 0; i < handles.size(); ++i)
    ipvar_seti(handles[i], round * 1000000 + static_cast<int>(i));
  while (bridge.status().puts_total < before + handles.size())
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return handles.size() / seconds_since(start);
}

// Lag from a write (or a bare publish) to the watcher's hand.
std::vector<double> lags(kvStore *kv, const std::string &key, int samples,
                         const std::function<void(int)> &write) {
  kvWatcher *w = nullptr;
  kvWatchOptions wo;
  kvWatchOptions_Init(&wo);
  kvStore_Watch(&w, kv, key.c_str(), &wo);
  kvEntry *e = nullptr;
  // Skip the current value and the end-of-values marker.
  while (kvWatcher_Next(&e, w, 200) == NATS_OK) {
    if (e == nullptr) break;
    kvEntry_Destroy(e);
  }
  std::vector<double> out;
  for (int n = 0; n < samples; ++n) {
    const std::string want = std::to_string(700000000 + n);
    const auto start = Clock::now();
    write(700000000 + n);
    for (;;) {
      e = nullptr;
      if (kvWatcher_Next(&e, w, 5000) != NATS_OK) break;
      if (e == nullptr) continue;
      const bool got = want == kvEntry_ValueString(e);
      kvEntry_Destroy(e);
      if (got) {
        out.push_back(seconds_since(start) * 1000);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // a low rate: 40 a second
  }
  kvWatcher_Destroy(w);
  return out;
}

// Lag from a write to a subscriber of the change stream (no NATS).
std::vector<double> stream_lags(ipvar *handle, int samples) {
  std::vector<double> out;
  char endpoint[4096];
  if (varc_default_events_endpoint(endpoint, sizeof endpoint) < 0) return out;
  varc_options options{};
  options.endpoint = endpoint;
  varc_subscription *sub = nullptr;
  if (varc_subscribe(&options, nullptr, &sub) != VAR_OK || sub == nullptr) return out;
  varc_event event;
  while (varc_next_event(sub, &event, 5000) == VAR_OK && event.kind != VARC_EVENT_SYNCED) {
  }
  for (int n = 0; n < samples; ++n) {
    const int want = 800000000 + n;
    const auto start = Clock::now();
    ipvar_seti(handle, want);
    while (varc_next_event(sub, &event, 5000) == VAR_OK) {
      if (event.kind == VARC_EVENT_VALUE && std::atoi(event.value) == want) {
        out.push_back(seconds_since(start) * 1000);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  varc_unsubscribe(sub);
  return out;
}

// Lag from a write to an in-process subscriber of the change stream (the
// bridge's kind), which only notes the value's arrival.
struct ArrivalSink {
  std::mutex lock;
  std::condition_variable arrived;
  std::string last;
  static int deliver(void *ctx, const char *type, uint64_t, const void *payload, int size) {
    auto *self = static_cast<ArrivalSink *>(ctx);
    if (std::string_view(type) != varstore::events::kEvents) return 0;
    const std::string_view data(static_cast<const char *>(payload), static_cast<size_t>(size));
    std::size_t offset = 0;
    varstore::events::RecordView r;
    std::lock_guard guard(self->lock);
    while (varstore::events::read_record(data, offset, r))
      if (r.kind == varstore::events::kKindValue) self->last.assign(r.value);
    self->arrived.notify_all();
    return 0;
  }
};

std::vector<double> in_process_lags(ipvar *handle, int samples) {
  std::vector<double> out;
  const varstore::vard::StreamEntries entries = varstore::vard::find_stream_entries();
  if (!entries.bound()) return out;
  const rpc_stream_open_fn open = entries.open;
  const rpc_stream_close_fn close = entries.close;
  ArrivalSink arrivals;
  std::string parameters(varstore::events::kParametersSize, '\0');
  const rpc_item request{parameters.data(), static_cast<int>(parameters.size())};
  // A window far above what 50 values take: nothing needs handing back.
  const rpc_stream_sink sink{&ArrivalSink::deliver, &arrivals, int64_t{1} << 30};
  const int64_t subscription = open(&request, 1, &sink, nullptr);
  if (subscription <= 0) return out;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the snapshot
  for (int n = 0; n < samples; ++n) {
    const std::string want = std::to_string(900000000 + n);
    const auto start = Clock::now();
    ipvar_seti(handle, 900000000 + n);
    std::unique_lock lock(arrivals.lock);
    if (arrivals.arrived.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return arrivals.last == want; }))
      out.push_back(seconds_since(start) * 1000);
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  close(subscription);
  return out;
}

// Short runs of handle writes, many of them: on a machine shared with three
// busy servers the writer's speed swings for a while at a time, and the
// median of many short runs in alternating rounds meets the swings alike
// under each condition.
constexpr int kWriteRounds = 10;
constexpr size_t kFewVariables = 5000;
constexpr int kRunsPerRound = 2;
constexpr double kWriteRunSeconds = 0.25;

// The writer's core: while it writes, the bench's main thread has CPU 0 to
// itself, and every other thread (the bridge's, libnats's, the servers')
// runs on the others, as a host's control loop would have a core of its
// own.  Otherwise the scheduler now and then puts one of the forty-odd
// busy threads beside the writer and halves its rate for a while, which
// says nothing about the bridge.
constexpr int kWriterCpu = 0;

// Keeps the process (and the threads and servers it starts later) off the
// writer's core; false on a single-core machine.
bool reserve_writer_cpu() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0 || !CPU_ISSET(kWriterCpu, &all) ||
      CPU_COUNT(&all) < 2)
    return false;
  CPU_CLR(kWriterCpu, &all);
  return sched_setaffinity(0, sizeof all, &all) == 0;
}

// Runs the calling thread on the writer's core for its life.
class OnWriterCpu {
 public:
  explicit OnWriterCpu(bool reserved) : moved_(reserved) {
    if (!moved_) return;
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(kWriterCpu, &one);
    moved_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnWriterCpu() {
    if (moved_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OnWriterCpu(const OnWriterCpu &) = delete;
  OnWriterCpu &operator=(const OnWriterCpu &) = delete;

 private:
  bool moved_;
  cpu_set_t before_{};
};

bool g_writer_cpu_reserved = false;

double write_rate(const std::vector<ipvar *> &handles, double seconds) {
  OnWriterCpu pinned(g_writer_cpu_reserved);
  const auto start = Clock::now();
  uint64_t n = 0;
  while (seconds_since(start) < seconds) {
    for (int k = 0; k < 1000; ++k, ++n)
      ipvar_seti(handles[n % handles.size()], static_cast<int>(n));
  }
  return n / seconds_since(start);
}

// The rates of runs of handle writes under one condition.
struct WriteRates {
  std::vector<double> runs;
  void measure(const std::vector<ipvar *> &handles, int count) {
    for (int run = 0; run < count; ++run) runs.push_back(write_rate(handles, kWriteRunSeconds));
  }
  double best() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
  double middle() const { return median(runs); }
};

// A bare publisher keeping the cluster as busy as the bridge does, for the
// life of the object: the servers share this machine, which a host of a
// real fleet does not, and writes beside it take their load out of the
// comparison.
class BareLoad {
 public:
  explicit BareLoad(jsCtx *js)
      : load_([this, js] {
          for (int round = 10; publishing_.load(); ++round)
            bare_publish(js, "VS_bare", 20000, round);
        }) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the servers at work
  }
  ~BareLoad() {
    publishing_.store(false);
    load_.join();
  }

 private:
  std::atomic<bool> publishing_{true};
  std::thread load_;
};

// A bridge, started (an in-process subscriber of the change stream).
std::unique_ptr<Bridge> start_bridge(const BridgeOptions &o) {
  auto bridge = std::make_unique<Bridge>(o, nullptr);
  std::string error;
  if (!bridge->start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return nullptr;
  }
  return bridge;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 100000;
  char dir[] = "/tmp/fleet-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("VARSTORE_RPC_ENDPOINT", (std::string("ipc://") + dir + "/rpc").c_str(), 1);
  setenv("VARSTORE_SETTINGS", (std::string(dir) + "/none.ini").c_str(), 1);
  setenv("VARSTORE_TRACE_LEVEL", "1", 1);

  g_writer_cpu_reserved = reserve_writer_cpu();
  fleet_test::NatsCluster cluster;
  if (!cluster.wait_ready()) {
    std::fprintf(stderr, "the cluster did not start\n");
    return 1;
  }
  // The bench's publisher and watchers and the bridge all on the first
  // server: lags compared over the same path through the cluster (a client
  // of another server than the watcher's would add the hops between them).
  natsConnection *nc = nullptr;
  if (natsConnection_ConnectTo(&nc, cluster.url(0).c_str()) != NATS_OK) {
    std::fprintf(stderr, "cannot connect to %s\n", cluster.url(0).c_str());
    return 1;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = kInFlight;
  jsCtx *js = nullptr;
  natsConnection_JetStream(&js, nc, &jo);
  fleet_test::make_bucket(nc, "VS_bare", 3);

  var_init();
  varstore::vard::bind_procedures();  // and the change stream's entries
  std::vector<ipvar *> handles;
  for (int i = 0; i < count; ++i) {
    var_info info{};
    std::snprintf(info.name, sizeof info.name, "v%d", i);
    std::snprintf(info.initval, sizeof info.initval, "0");
    create_var(&info);
    handles.push_back(get_ipvar(info.id));
  }
  write_rate(handles, kWriteRunSeconds);  // every cell's page in place

  const bool short_run = argc > 2 && std::string(argv[2]) == "short";
  BridgeOptions o;
  o.connect.servers = {cluster.url(0)};
  o.connect.retry_forever = true;
  o.connect.send_at_once = getenv("FLEET_BENCH_BUFFERED") == nullptr;
  o.host = "bench";
  o.rate = 1e9;
  o.in_flight = kInFlight;
  auto running = start_bridge(o);
  if (!running) return 1;
  Bridge &bridge = *running;
  while (!bridge.idle() || bridge.status().syncs == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::printf(
      "fleet bridge benchmark: %d distinct variables, three-replica buckets, %d in flight, "
      "an in-process subscriber of the change stream\n",
      count, kInFlight);
  // The bridge's bucket holds every key since its sync; the bare bucket
  // gets them too, so that both publishers update keys in every round (a
  // put of a new key costs the servers less than replacing a value).
  bare_publish(js, "VS_bare", count, 0);
  for (int round = 1; round <= 3; ++round) {
    const double bare = bare_publish(js, "VS_bare", count, round);
    const double bridged = bridge_publish(bridge, handles, round);
    std::printf("round %d: bridge %.0f variables/s acknowledged, bare libnats %.0f puts/s: %.2fx\n",
                round, bridged, bare, bare / bridged);
  }

  kvStore *kv_bridge = nullptr, *kv_bare = nullptr;
  js_KeyValue(&kv_bridge, js, "VS_bench");
  js_KeyValue(&kv_bare, js, "VS_bare");
  // Where the bridge's milliseconds go: beside the bare synchronous put,
  // a bare asynchronous one (the bridge's kind of put), and the change
  // stream alone (a write to a subscriber's hand, without NATS).
  // The three in alternating blocks of ten, so that the servers' own work
  // after the rounds above (which comes and goes for seconds) meets all
  // three alike.
  std::vector<double> bridge_lag, bare_lag, async_lag;
  const auto publish_bare = [&](int v, bool wait_ack) {
    const std::string value = std::to_string(v);
    if (!wait_ack) {
      js_PublishAsync(js, "$KV.VS_bare.v0", value.data(), static_cast<int>(value.size()), nullptr);
      return;
    }
    jsPubAck *ack = nullptr;
    js_Publish(&ack, js, "$KV.VS_bare.v0", value.data(), static_cast<int>(value.size()), nullptr,
               nullptr);
    if (ack != nullptr) jsPubAck_Destroy(ack);
  };
  for (int block = 0; block < 5; ++block) {
    const auto append = [](std::vector<double> &to, const std::vector<double> &from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    append(bridge_lag, lags(kv_bridge, "v0", 10, [&](int v) { ipvar_seti(handles[0], v); }));
    append(bare_lag, lags(kv_bare, "v0", 10, [&](int v) { publish_bare(v, true); }));
    append(async_lag, lags(kv_bare, "v0", 10, [&](int v) { publish_bare(v, false); }));
  }
  const auto stream = stream_lags(handles[0], 50);
  const auto in_process = in_process_lags(handles[0], 50);
  std::printf(
      "lag write -> watcher at 40/s, median: bridge %.2f ms; bare synchronous put %.2f ms "
      "(bridge %.1fx); bare asynchronous put %.2f ms; the change stream alone %.3f ms on its "
      "socket, %.3f ms in process (%zu, %zu, %zu, %zu, %zu samples)\n",
      median(bridge_lag), median(bare_lag), median(bridge_lag) / median(bare_lag),
      median(async_lag), median(stream), median(in_process), bridge_lag.size(), bare_lag.size(),
      async_lag.size(), stream.size(), in_process.size());
  if (short_run) {
    kvStore_Destroy(kv_bridge);
    kvStore_Destroy(kv_bare);
    running.reset();
    varstore::vard::unbind_procedures();
    var_deinit();
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return 0;
  }

  kvStore_Destroy(kv_bridge);
  kvStore_Destroy(kv_bare);
  running.reset();

  // Writes while the bridge is busy publishing what they change, beside
  // the same writes without a bridge (nothing follows the store's changes)
  // on a quiet cluster and while a bare publisher keeps the cluster as busy.
  // The three alternate round by round, so that a change in the machine's
  // load meets all three alike; each round starts a bridge afresh, which
  // finds every value changed since the last and publishes at full speed.
  // The medians are compared: the machine's load comes and goes within a
  // round too, and a best of few short runs is a matter of luck.
  // Each condition twice: writes rotating over all the variables (more
  // cells than a core's own caches hold), and over the first few thousand,
  // which stay in the writer's core: a slowdown that shows in both is not
  // the writer's cache.
  const std::vector<ipvar *> few(handles.begin(),
                                 handles.begin() + std::min<size_t>(handles.size(), kFewVariables));
  struct Condition {
    const char *name;
    WriteRates all, few;
  };
  Condition quiet{"quiet", {}, {}};
  Condition beside_load{"beside the bare publisher", {}, {}};
  Condition bridged{"with the bridge busy", {}, {}};
  auto measure = [&](Condition &c) {
    c.all.measure(handles, kRunsPerRound);
    c.few.measure(few, kRunsPerRound);
  };
  uint64_t puts_while_writing = 0;
  uint64_t waiting_at_end = 0;
  double seconds_writing = 0;
  for (int round = 0; round < kWriteRounds; ++round) {
    measure(quiet);
    {
      BareLoad load(js);
      measure(beside_load);
    }
    running = start_bridge(o);
    if (!running) return 1;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Measured once the comparison with the bucket is over and what it
    // found to differ is being published.
    auto started = [&] {
      const auto status = running->status();
      return status.syncs > 0 && status.puts_total >= 1000;
    };
    while (!started() && Clock::now() < deadline) write_rate(handles, 0.05);
    const uint64_t puts_before = running->status().puts_total;
    const auto writing = Clock::now();
    measure(bridged);
    seconds_writing += seconds_since(writing);
    const auto busy = running->status();
    puts_while_writing += busy.puts_total - puts_before;
    waiting_at_end = std::max<uint64_t>(waiting_at_end, busy.waiting);
    std::printf("  writes round %d, M/s a run over %zu / %zu variables:", round + 1, handles.size(),
                few.size());
    for (const Condition *c : {&quiet, &beside_load, &bridged}) {
      std::printf("%s %s", c == &quiet ? "" : ",", c->name);
      for (const WriteRates *rates : {&c->all, &c->few}) {
        std::printf(rates == &c->all ? "" : " /");
        for (size_t i = rates->runs.size() - kRunsPerRound; i < rates->runs.size(); ++i)
          std::printf(" %.1f", rates->runs[i] / 1e6);
      }
    }
    std::printf("\n");
    running->stop(std::chrono::milliseconds(0));
    running.reset();
  }
  std::printf("bridge busy during the bridged runs: %.0f puts/s acknowledged, up to %llu waiting\n",
              puts_while_writing / seconds_writing,
              static_cast<unsigned long long>(waiting_at_end));
  for (WriteRates Condition::*set : {&Condition::all, &Condition::few}) {
    const WriteRates &b = bridged.*set, &q = quiet.*set, &l = beside_load.*set;
    std::printf(
        "handle writes over %zu variables, median (best) of %d runs of %.2f s in %d alternating "
        "rounds: %.1f M/s (%.1f) with the bridge busy; without it %.1f M/s (%.1f) on a quiet "
        "cluster: %.2fx, %.1f M/s (%.1f) while a bare publisher keeps the servers as busy: "
        "%.2fx\n",
        set == &Condition::all ? handles.size() : few.size(), kWriteRounds * kRunsPerRound,
        kWriteRunSeconds, kWriteRounds, b.middle() / 1e6, b.best() / 1e6, q.middle() / 1e6,
        q.best() / 1e6, q.middle() / b.middle(), l.middle() / 1e6, l.best() / 1e6,
        l.middle() / b.middle());
  }

  varstore::vard::unbind_procedures();
  var_deinit();
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
