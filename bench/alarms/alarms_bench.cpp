// alarms_bench MODE [SECONDS]: the alarms measured beside their baselines in
// the same run.
//
//   evaluate  ns per change on the evaluator's side (the book, as vard's
//             evaluator calls it, without the stream): changes of variables
//             without an alarm, of alarmed variables that stay inside, and
//             of alarmed variables that cross their limit at every change
//   handle    ns per handle write rotating over 100,000 variables: with no
//             evaluator (nothing watches the store), with the evaluator and
//             no alarm, with the evaluator and 100,000 alarms
//   latency   a write every 2 ms that crosses a limit, time from the write
//             to an in-process subscriber's hand: of the change's event and
//             of the alarm's record, and their ratio
//   rate      1,000,000 writes a second over 100,000 alarmed variables: the
//             changes the evaluator accounted for (taken or conflated), and
//             how long it takes to be done once the writers stop
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alarm_book.h"
#include "bench_clock.h"
#include "common/alarm_format.h"
#include "common/event_format.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

namespace {

using stream_bench::monotonic_ns;
using varstore::vard::alarms::AlarmBook;
using varstore::vard::alarms::AlarmJournal;
using varstore::vard::alarms::Definition;

// Sizes the evaluate, handle and rate runs; their printed texts spell out 100,000 themselves, so a
// change here has to be made there too.
constexpr int kVariables = 100'000;
// The id define_alarms gives to v0. evaluate builds its changes with the same numbering, while a
// Host takes its ids from create_var, so an alarm meets its variable only if a fresh store numbers
// from 101 in order of creation.
constexpr int kFirstId = 101;

// Drops whatever the book hands over and reports each flush as done, so that the figures hold the
// book's own work and no disk time.
struct NullJournal final : AlarmJournal {
  void keep(std::string) override {}
  void keep_state(const std::string &, std::string) override {}
  bool flush(std::string &) override { return true; }
};

// Ends the process on a text that does not parse, so callers use the result unchecked.
Definition definition(const char *text) {
  Definition d;
  std::string error;
  if (!varstore::vard::alarms::parse_definition(text, d, error)) {
    std::fprintf(stderr, "alarms_bench: %s\n", error.c_str());
    std::exit(1);
  }
  return d;
}

// Alarm i belongs to name v<i> and id kFirstId + i: i = 5 gives v5 and 106. Names and ids must
// stay in step with those made by evaluate and Host.
void define_alarms(AlarmBook &book, int count) {
  const Definition d = definition("hi=100 lo=-100 deadband=1");
  std::string message;
  for (int i = 0; i < count; ++i) {
    book.set("v" + std::to_string(i), d, kFirstId + i, "0", "", "", 1, message);
  }
}

// ---- evaluate ----

// Takes the batches in turns; ns per change.
double ns_per_change(AlarmBook &book, const std::vector<var_change> &a,
                     const std::vector<var_change> &b, double seconds) {
  // Takes the book's records and drops them, so an emission costs one call through a pointer.
  struct Sink {
    static void emit(void *, const char *, const void *, int) {}
  };
  long long changes = 0;
  const std::int64_t start = monotonic_ns();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::int64_t now = start;
  // The clock is read once per 16 batches, which spreads its cost; all 16 are handed the same now.
  while (now < end) {
    for (int i = 0; i < 16; ++i) {
      // Alternating the two batches is what makes a variable's value differ from the one it had a
      // batch earlier.
      const std::vector<var_change> &batch = i % 2 == 0 ? a : b;
      book.take_changes(batch.data(), static_cast<int>(batch.size()), now, &Sink::emit, nullptr);
    }
    // Eight turns of each batch: with 4096 changes in both, a pass adds 65,536.
    changes += 8 * static_cast<long long>(a.size() + b.size());
    now = monotonic_ns();
  }
  // The last pass may run beyond end; dividing by the time really spent keeps that from distorting
  // the figure.
  return static_cast<double>(now - start) / static_cast<double>(changes);
}

// The three measurements run on one book, one after the other, so each starts from the alarm
// states the previous one left.
int evaluate(double seconds) {
  NullJournal journal;
  AlarmBook book(&journal);
  define_alarms(book, kVariables);
  static const char *const kInside[] = {"10", "20", "30", "40"};
  static const char *const kCrossing[] = {"50", "150"};
  std::vector<var_change> batch(4096), other(4096);
  // The changes point into these strings, so the list is complete before the first fill and must
  // neither grow nor go away while the batches are in use.
  std::vector<std::string> names;
  for (int i = 0; i < kVariables; ++i) names.push_back("v" + std::to_string(i));
  // Rewrites a whole batch. Slot i names the same variable in every fill; only the id offset and
  // the value differ, and round shifts the choice of value by one.
  const auto fill = [&](std::vector<var_change> &batch, int id_offset, const char *const *values,
                        int kinds, int round) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      var_change &c = batch[i];
      c = var_change{};
      // 37 shares no factor with 100,000, so the 4096 slots hit 4096 different variables,
      // scattered rather than in order: slot 2703 gives 100,011, hence index 11.
      const int index = static_cast<int>((i * 37) % kVariables);
      c.kind = VAR_CHANGE_VALUE;
      // The alarms hold ids 101 to 100,100; an offset of 10,000,000 moves a change clear of them
      // all, though its name still matches an alarm's.
      c.id = kFirstId + index + id_offset;
      c.seq = i + 1;
      c.time_ns = monotonic_ns();
      c.type = VAR_TYPE_INT;
      c.name = names[index].c_str();
      // With kCrossing, slot 0 gets "50" in round 0 and "150" in round 1, and slot 1 the reverse.
      // With kInside the values stay between 10 and 40, well within both limits.
      c.value = values[(i + static_cast<std::size_t>(round)) % static_cast<std::size_t>(kinds)];
    }
  };
  fill(batch, 10'000'000, kInside, 4, 0);
  fill(other, 10'000'000, kInside, 4, 1);
  const double unbound = ns_per_change(book, batch, other, seconds);
  fill(batch, 0, kInside, 4, 0);
  fill(other, 0, kInside, 4, 1);
  const double inside = ns_per_change(book, batch, other, seconds);
  // The two batches give each variable the other side of its limit.
  fill(batch, 0, kCrossing, 2, 0);
  fill(other, 0, kCrossing, 2, 1);
  const double crossing = ns_per_change(book, batch, other, seconds);
  std::printf("evaluate: ns per change on the evaluator's thread, 100,000 alarms defined\n");
  std::printf("  variable without an alarm       %8.1f ns\n", unbound);
  std::printf("  alarmed, staying inside         %8.1f ns\n", inside);
  std::printf(
      "  alarmed, crossing at every one  %8.1f ns (a transition each: its record, its "
      "history entry and journal line)\n",
      crossing);
  return 0;
}

// ---- a library host in this process ----

struct Entries {
  rpc_stream_evaluate_fn evaluate = nullptr;
  rpc_stream_open_fn open = nullptr;
  rpc_stream_release_fn release = nullptr;
  rpc_stream_close_fn close = nullptr;
};

// Each mode declares its Host first, so it is destroyed last, after the book and the evaluator.
// The mode must therefore call evaluate(nullptr) before it returns, or the module would keep a
// pointer to a dead evaluator.
class Host {
 public:
  explicit Host(int variables) {
    // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/alarms-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    // Set before var_init, so that the values are in place whenever the library or its modules
    // read them.
    setenv("VARSTORE_RPC_ENDPOINT", ("ipc://" + dir_ + "/rpc").c_str(), 1);
    setenv("VARSTORE_SETTINGS", (dir_ + "/settings.ini").c_str(), 1);
    setenv("VARSTORE_TRACE_LEVEL", "-1", 1);
    var_init();
    // Loaded before any variable is made, since a load replaces what the registry holds.
    var_load((dir_ + "/var.dat").c_str());
    for (int i = 0; i < variables; ++i) {
      var_info info{};
      std::snprintf(info.name, sizeof(info.name), "v%d", i);
      std::snprintf(info.initval, sizeof(info.initval), "0");
      create_var(&info);
      // create_var fills in info.id. handles[i] is variable v<i>, the order the writing loops rely
      // on.
      handles.push_back(get_ipvar(info.id));
    }
    // RTLD_NOLOAD finds the module only if it is already in the process, so the entries come from
    // the copy the library runs on and not from a fresh one.
    void *module = dlopen(VARSTORE_RPC_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
      std::fprintf(stderr, "alarms_bench: no remote-call module loaded\n");
      std::exit(1);
    }
    entries.evaluate =
        reinterpret_cast<rpc_stream_evaluate_fn>(dlsym(module, "rpc_stream_evaluate"));
    entries.open = reinterpret_cast<rpc_stream_open_fn>(dlsym(module, "rpc_stream_open"));
    entries.release = reinterpret_cast<rpc_stream_release_fn>(dlsym(module, "rpc_stream_release"));
    entries.close = reinterpret_cast<rpc_stream_close_fn>(dlsym(module, "rpc_stream_close"));
    // Gives back only the reference that dlopen added; the module stays mapped through the one
    // that was there before, and the entries stay valid.
    dlclose(module);
    if (entries.evaluate == nullptr || entries.open == nullptr) {
      std::fprintf(stderr, "alarms_bench: the module has no rpc_stream_evaluate\n");
      std::exit(1);
    }
  }
  ~Host() {
    // The library stops before its folder is removed, so that nothing it still writes at shutdown
    // misses its folder.
    var_deinit();
    std::filesystem::remove_all(dir_);
  }

  std::vector<ipvar *> handles;
  Entries entries;

 private:
  std::string dir_;
};

// vard's evaluator over a book (as tools/vard/alarms/alarm_service.cpp
// binds it), counting the changes it accounts for.
struct Evaluator {
  AlarmBook *book = nullptr;
  // Raised in the evaluator's callback and polled by rate on the main thread, hence atomic.
  std::atomic<long long> accounted{0};
  rpc_stream_evaluator entry{};

  // Carries the module's emit function and context through the book's single context pointer. It
  // lives on the callback's stack, so it is good only until that callback returns.
  struct Through {
    rpc_stream_emit_fn emit;
    void *ctx;
  };
  static void emit_record(void *ctx, const char *name, const void *record, int size) {
    const auto *t = static_cast<const Through *>(ctx);
    // The book's emit passes no id but the module's wants one, so it is read from bytes 20 to 23
    // of the record, little-endian. This depends on the record's layout.
    const auto id =
        varstore::events::get_le<std::int32_t>(static_cast<const unsigned char *>(record) + 20);
    t->emit(t->ctx, id, name, record, size);
  }
  static void changes(void *ctx, const var_change *c, int count, int64_t now,
                      rpc_stream_emit_fn emit, void *emit_ctx) {
    auto *self = static_cast<Evaluator *>(ctx);
    Through t{emit, emit_ctx};
    long long n = 0;
    for (int i = 0; i < count; ++i) {
      // A change that stands for conflated writes counts for all of them: skipped = 3 adds 4.
      // Other kinds of change add nothing.
      if (c[i].kind == VAR_CHANGE_VALUE) n += 1 + c[i].skipped;
    }
    // Counted on arrival, before the book evaluates the batch. Relaxed order is enough, because
    // the counter publishes no other data.
    self->accounted.fetch_add(n, std::memory_order_relaxed);
    self->book->take_changes(c, count, now, &emit_record, &t);
  }
  static void tick(void *ctx, int64_t now, rpc_stream_emit_fn emit, void *emit_ctx) {
    Through t{emit, emit_ctx};
    static_cast<Evaluator *>(ctx)->book->tick(now, &emit_record, &t);
  }
  static void current(void *ctx, rpc_stream_emit_fn emit, void *emit_ctx) {
    Through t{emit, emit_ctx};
    static_cast<Evaluator *>(ctx)->book->current(&emit_record, &t);
  }
  explicit Evaluator(AlarmBook *b) : book(b) {
    // The entry points back at this object, which must stay where it is while the module holds the
    // entry.
    entry.ctx = this;
    entry.changes = &changes;
    entry.tick = &tick;
    entry.current = &current;
    // There is no descriptor to wake on; the 0 left by entry{} would be a valid one.
    entry.wake_fd = -1;
  }
};

double rotating_write_ns(Host &host, double seconds) {
  const std::size_t n = host.handles.size();
  long long writes = 0;
  const std::int64_t start = monotonic_ns();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::int64_t now = start;
  std::size_t k = 0;
  while (now < end) {
    // Values run from 0 to 96, inside the limits of 100 and -100, so no alarm is crossed. 100,000
    // is not a multiple of 97, so each return to a variable changes its value: v0 gets 0, then 90,
    // then 83.
    for (int i = 0; i < 4096; ++i, ++k) ipvar_seti(host.handles[k % n], static_cast<int>(k % 97));
    writes += 4096;
    now = monotonic_ns();
  }
  return static_cast<double>(now - start) / static_cast<double>(writes);
}

int handle(double seconds) {
  Host host(kVariables);
  NullJournal journal;
  AlarmBook empty(&journal), full(&journal);
  define_alarms(full, kVariables);
  Evaluator none(&empty), all(&full);
  // In turns, twice, so that a drift of the machine shows.
  double without = 0, no_alarm = 0, alarmed = 0;
  // Each setting runs for half the time per round; the sums are halved when printed, which gives
  // the mean of the two rounds.
  for (int round = 0; round < 2; ++round) {
    host.entries.evaluate(nullptr);
    without += rotating_write_ns(host, seconds / 2);
    host.entries.evaluate(&none.entry);
    no_alarm += rotating_write_ns(host, seconds / 2);
    host.entries.evaluate(&all.entry);
    alarmed += rotating_write_ns(host, seconds / 2);
  }
  // Unhooks the evaluator before the two local ones are destroyed.
  host.entries.evaluate(nullptr);
  std::printf("handle: ns per handle write, rotating over 100,000 variables\n");
  std::printf("  no evaluator (nothing watches)   %7.1f ns\n", without / 2);
  std::printf("  evaluator, no alarm              %7.1f ns\n", no_alarm / 2);
  std::printf("  evaluator, 100,000 alarms        %7.1f ns\n", alarmed / 2);
  return 0;
}

// ---- latency ----

struct Arrivals {
  std::atomic<std::int64_t> change_ns{0};
  std::atomic<std::int64_t> alarm_ns{0};
  // Stays 0 until latency has stored what open returned; deliver releases nothing before that.
  std::atomic<std::int64_t> handle{0};
  rpc_stream_release_fn release = nullptr;
};

int deliver(void *ctx, const char *type, uint64_t, const void *, int size) {
  auto *a = static_cast<Arrivals *>(ctx);
  // Taken before the type is compared, so that the comparisons do not count as latency.
  const std::int64_t now = monotonic_ns();
  if (std::strcmp(type, "events") == 0) a->change_ns.store(now);
  if (std::strcmp(type, "alarms") == 0) a->alarm_ns.store(now);
  const std::int64_t handle = a->handle.load();
  if (handle > 0) a->release(handle, size);
  return 0;
}

// Takes a copy because it sorts. The rank is rounded down: of 200 values, p = 0.99 gives index
// 197. The list must not be empty, as size() - 1 would wrap around.
std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int latency(int rounds) {
  Host host(1);
  NullJournal journal;
  AlarmBook book(&journal);
  std::string message;
  book.set("v0", definition("hi=100"), kFirstId, "0", "", "", 1, message);
  Evaluator evaluator(&book);
  host.entries.evaluate(&evaluator.entry);
  Arrivals arrivals;
  arrivals.release = host.entries.release;
  rpc_stream_sink sink{&deliver, &arrivals, 0};
  unsigned char parameters[20] = {};
  // The flags stand at offset 16 of the request's parameters; the 16 bytes before them stay zero.
  varstore::events::put_le<std::uint32_t>(parameters + 16, varstore::alarms::kFlagAlarms);
  const rpc_item request[] = {{parameters, sizeof(parameters)}};
  const std::int64_t handle = host.entries.open(request, 1, &sink, nullptr);
  arrivals.handle = handle;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its snapshot
  std::vector<std::int64_t> change, alarm;
  for (int i = 0; i < rounds; ++i) {
    // Zero means not yet arrived, so both times are cleared before the write, or the previous
    // round's would end the wait at once.
    arrivals.change_ns = 0;
    arrivals.alarm_ns = 0;
    const std::int64_t t0 = monotonic_ns();
    // Even rounds go above 100 and odd ones back below, so each write changes the alarm's side,
    // starting from the initial 0.
    ipvar_seti(host.handles[0], i % 2 == 0 ? 150 : 50);
    const std::int64_t give_up = t0 + 1'000'000'000;
    // Spins for at most one second. The times are taken in deliver, so how soon this loop notices
    // does not affect them.
    while ((arrivals.change_ns == 0 || arrivals.alarm_ns == 0) && monotonic_ns() < give_up) {
    }
    // A round counts only when both arrived, which keeps the two lists equally long and makes one
    // empty check enough for both.
    if (arrivals.change_ns != 0 && arrivals.alarm_ns != 0) {
      change.push_back(arrivals.change_ns - t0);
      alarm.push_back(arrivals.alarm_ns - t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The subscription ends before the evaluator is unhooked, and both before the locals they point
  // to go away.
  host.entries.close(handle);
  host.entries.evaluate(nullptr);
  if (change.empty()) {
    std::fprintf(stderr, "alarms_bench: nothing arrived\n");
    return 1;
  }
  const auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  std::printf(
      "latency: a write every 2 ms crossing hi=100, to an in-process subscriber (%zu "
      "rounds)\n",
      change.size());
  std::printf("  change event  median %7.1f us  p99 %7.1f us\n", us(percentile(change, 0.5)),
              us(percentile(change, 0.99)));
  std::printf("  alarm record  median %7.1f us  p99 %7.1f us\n", us(percentile(alarm, 0.5)),
              us(percentile(alarm, 0.99)));
  std::printf(
      "  ratio of the medians (alarm / change) %.2f\n",
      static_cast<double>(percentile(alarm, 0.5)) / static_cast<double>(percentile(change, 0.5)));
  return 0;
}

// ---- rate ----

int rate(double seconds) {
  Host host(kVariables);
  NullJournal journal;
  AlarmBook book(&journal);
  define_alarms(book, kVariables);
  Evaluator evaluator(&book);
  host.entries.evaluate(&evaluator.entry);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first snapshot
  // Drops what the first snapshot counted, so that the total compares with the writes below alone.
  evaluator.accounted = 0;
  // 1,000 writes every millisecond; values from -150 to 150, so that some
  // cross a limit.
  const std::int64_t start = monotonic_ns();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  long long writes = 0;
  std::size_t k = 0;
  std::int64_t next = start;
  while (monotonic_ns() < end) {
    for (int i = 0; i < 1000; ++i, ++k) {
      // k = 0 gives -150, k = 1 gives -57. A variable's next turn comes 100,000 writes later and
      // moves its value up by 3, wrapping past 150: v0 goes -150, -147, -144, so a limit is
      // crossed only now and then.
      ipvar_seti(host.handles[k % kVariables], static_cast<int>((k * 7919) % 301) - 150);
    }
    writes += 1000;
    // Advances from the planned time and not from the clock, so a late round is made up by the
    // following ones, which then skip the wait.
    next += 1'000'000;
    while (monotonic_ns() < next) {
    }
  }
  const std::int64_t stopped = monotonic_ns();
  // Ends when every write is accounted for, conflated ones included, or after five seconds.
  while (evaluator.accounted.load() < writes && monotonic_ns() - stopped < 5'000'000'000) {
  }
  const std::int64_t done = monotonic_ns();
  const long long accounted = evaluator.accounted.load();
  host.entries.evaluate(nullptr);
  const double span = static_cast<double>(stopped - start) / 1e9;
  std::printf("rate: writes paced at 1,000,000 a second over 100,000 alarmed variables, %.1f s\n",
              span);
  std::printf("  written %.0f a second; the evaluator accounted for %lld of %lld (%.2f%%)\n",
              static_cast<double>(writes) / span, accounted, writes,
              100.0 * static_cast<double>(accounted) / static_cast<double>(writes));
  // When the wait above ran out, this shows about 5000 ms and the share printed before it is under
  // 100%.
  std::printf("  done %.2f ms after the writers stopped\n",
              static_cast<double>(done - stopped) / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  if (mode == "evaluate") return evaluate(seconds);
  if (mode == "handle") return handle(seconds);
  // 500 rounds per second asked for, matching the pause of 2 ms, and at least 200: the default of
  // 2 seconds gives 1000.
  if (mode == "latency") return latency(static_cast<int>(std::max(200.0, seconds * 500)));
  if (mode == "rate") return rate(seconds);
  std::fprintf(stderr, "usage: alarms_bench evaluate|handle|latency|rate [SECONDS]\n");
  return 2;
}
