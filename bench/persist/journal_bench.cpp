// Saves that stall nobody and the journal, at 1,000,000 persisted variables,
// each figure beside its baseline in the same run:
//   - a reader's worst get_int_var during var_save, beside its worst call
//     while no save runs;
//   - how long a save holds the registry lock (its snapshot), beside the
//     whole save, which the registry lock covered before saves took
//     snapshots;
//   - a handle write of a persisted variable with the journal on, beside
//     the same write with it off;
//   - persisted writes a second appended to the journal and synced in
//     groups, beside a bare buffered append + fdatasync loop of records of
//     the same sizes, synced at the same interval.
//
//   journal_bench [--folder=DIR] [benchmark flags]
//
// The files go to DIR (default: the working folder), which should be on the
// disk under test.  The settings module is the real one, given the journal's
// settings through the environment; the trace and remote-call modules are
// hidden.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/library.h"
#include "bench_env.h"
#include "store/registry.h"
#include "varstore/varstore.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kVariables = 1000000;
constexpr int kSyncMs = 10;  // the journal's default group interval
std::string folder = ".";

std::string var_file() {
  return folder + "/journal_bench_var.dat";
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void set_journal(bool on, bool replies_wait = false) {
  setenv("VARSTORE_SETTING_VAR_JOURNAL", on ? "on" : "off", 1);
  setenv("VARSTORE_SETTING_VAR_JOURNAL_SYNC_WRITES", replies_wait ? "on" : "off", 1);
}

// The file of kVariables persisted variables, written once.
void prepare_file() {
  static bool done = false;
  if (done) return;
  set_journal(false);
  bench_env::clear_registry();
  unlink(var_file().c_str());
  unlink((var_file() + ".journal").c_str());
  var_load(var_file().c_str());  // adopts the location; there is no file yet
  bench_env::create_variables(kVariables, 1);
  const auto &names = bench_env::names(kVariables);
  for (size_t i = 0; i < kVariables; i += 3) set_var(names[i].c_str(), "some text value");
  if (var_save() != VAR_OK) std::fprintf(stderr, "cannot write %s\n", var_file().c_str());
  done = true;
}

// The registry loaded from the prepared file, with the journal on or off.
// Reloads only when the journal's setting differs from the last load's.
void load_store(benchmark::State &state, bool journal, bool replies_wait = false) {
  static int loaded = -1;
  prepare_file();
  int want = (journal ? 1 : 0) | (replies_wait ? 2 : 0);
  if (loaded == want) return;
  bench_env::clear_registry();
  set_journal(journal, replies_wait);
  if (var_load(var_file().c_str()) != VAR_OK) state.SkipWithError("var_load failed");
  loaded = want;
}

// --- a reader during saves ----------------------------------------------

// Calls get_int_var in a loop and keeps the worst call since the last reset.
class Reader {
 public:
  Reader() : thread_([this] { run(); }) {}
  ~Reader() {
    stop_.store(true);
    thread_.join();
  }
  void reset() { reset_.store(true); }
  double worst_ms() const { return worst_ns_.load() / 1e6; }
  // Waits until the reader has begun a fresh measurement.
  void wait_reset() {
    while (reset_.load()) std::this_thread::yield();
  }

 private:
  void run() {
    const std::string name = bench_env::names(kVariables)[kVariables / 2];
    while (!stop_.load(std::memory_order_relaxed)) {
      if (reset_.load(std::memory_order_relaxed)) {
        worst_ns_.store(0);
        reset_.store(false);
      }
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(get_int_var(name.c_str()));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (ns > worst_ns_.load(std::memory_order_relaxed)) worst_ns_.store(ns);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_{false};
  std::atomic<int64_t> worst_ns_{0};
  std::thread thread_;
};

// The time of each iteration is the save; the counters are the reader's
// worst call over all saves and over as long a time without one.
void BM_ReaderDuringSave(benchmark::State &state) {
  load_store(state, true);
  Reader reader;
  double worst_save = 0, worst_idle = 0;
  int value = 0;
  for (auto _ : state) {
    set_int_var("v0", ++value);  // something to save
    reader.reset();
    reader.wait_reset();
    auto t0 = Clock::now();
    if (var_save() != VAR_OK) state.SkipWithError("var_save failed");
    auto t1 = Clock::now();
    worst_save = std::max(worst_save, reader.worst_ms());
    state.SetIterationTime(ms_between(t0, t1) / 1000);
    reader.reset();
    reader.wait_reset();
    std::this_thread::sleep_for(t1 - t0);
    worst_idle = std::max(worst_idle, reader.worst_ms());
  }
  state.counters["worst_get_during_save_ms"] = worst_save;
  state.counters["worst_get_no_save_ms"] = worst_idle;
}
BENCHMARK(BM_ReaderDuringSave)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- the registry lock of a save ----------------------------------------

// The registry lock is held for the snapshot alone (BeginSave to its
// return; EndSave takes it again briefly).  The baseline: the whole save,
// for which the registry lock was held before.
void BM_SaveLockHold(benchmark::State &state) {
  load_store(state, true);
  CVarManage *registry = GetVarManage();
  std::vector<cpvar *> cells;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool taken = registry->BeginSave(&cells, nullptr);
    auto t1 = Clock::now();
    registry->EndSave();
    auto t2 = Clock::now();
    if (!taken) state.SkipWithError("no snapshot");
    registry->mark_dirty();  // the snapshot cleared it without a save
    state.SetIterationTime((ms_between(t0, t1) + ms_between(t1, t2)) / 1000);
  }
}
BENCHMARK(BM_SaveLockHold)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SaveLockHoldBaseline_WholeSave(benchmark::State &state) {
  load_store(state, true);
  int value = 0;
  for (auto _ : state) {
    set_int_var("v0", ++value);
    if (var_save() != VAR_OK) state.SkipWithError("var_save failed");
  }
}
BENCHMARK(BM_SaveLockHoldBaseline_WholeSave)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- a handle write -----------------------------------------------------

// Writes round-robin over range(1) handles (1: one variable again and again;
// many: each write a new record for the journal) with the journal off
// (range(0) = 0) or on (1).
void BM_HandleWritePersisted(benchmark::State &state) {
  load_store(state, state.range(0) != 0);
  std::vector<ipvar *> handles;
  for (int64_t i = 0; i < state.range(1); ++i) handles.push_back(get_ipvar(101 + i));
  size_t next = 0;
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipvar_seti(handles[next], ++value));
    if (++next == handles.size()) next = 0;
  }
}
BENCHMARK(BM_HandleWritePersisted)
    ->ArgNames({"journal", "variables"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 100000})
    ->Args({1, 100000});

// --- journal throughput -------------------------------------------------

// One write to each of the kVariables variables, then the wait until the
// journal has every one on disk.
void BM_JournalThroughput(benchmark::State &state) {
  load_store(state, true, true);
  std::vector<ipvar *> handles;
  for (size_t i = 0; i < kVariables; ++i) handles.push_back(get_ipvar(101 + static_cast<int>(i)));
  Durability &durability = GetVarManage()->durability();
  int value = 1000000;
  for (auto _ : state) {
    ++value;
    for (ipvar *h : handles) ipvar_seti(h, value);
    if (!durability.wait_for_changes_so_far()) state.SkipWithError("the journal did not sync");
  }
  state.counters["writes_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kVariables), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalThroughput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same number of records of the journal's sizes (8-byte head, 4-byte
// id, a 7-digit value) appended to a buffer, written and fdatasync'ed every
// sync interval.
void BM_JournalThroughputBaseline_AppendFdatasync(benchmark::State &state) {
  const std::string path = folder + "/journal_bench_baseline.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) state.SkipWithError("cannot open the baseline's file");
  std::string buffer;
  auto flush = [&] {
    if (!buffer.empty() && write(fd, buffer.data(), buffer.size()) < 0)
      state.SkipWithError("write");
    fdatasync(fd);
    buffer.clear();
  };
  int value = 1000000;
  char record[24];  // 19 used: the value has 7 digits
  for (auto _ : state) {
    ++value;
    auto last_sync = Clock::now();
    for (size_t i = 0; i < kVariables; ++i) {
      std::memset(record, 0, 8);
      int32_t id = static_cast<int32_t>(101 + i);
      std::memcpy(record + 8, &id, 4);
      std::snprintf(record + 12, 12, "%d", value);
      buffer.append(record, 19);
      if ((i & 4095) == 0 && Clock::now() - last_sync >= std::chrono::milliseconds(kSyncMs)) {
        flush();
        last_sync = Clock::now();
      }
    }
    flush();
  }
  close(fd);
  unlink(path.c_str());
  state.counters["writes_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kVariables), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalThroughputBaseline_AppendFdatasync)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  bench_env::reexec_hiding_modules(argv, {"trace", "rpc"});
  int status = bench_env::run_in_folder(argc, argv, &folder, [] {
    // Settings from the environment only: no file of the user's is read.
    const std::string settings = folder + "/journal_bench_settings.ini";
    setenv("VARSTORE_SETTINGS", settings.c_str(), 1);
    setenv("VARSTORE_SETTING_VAR_JOURNAL_SYNC_MS", std::to_string(kSyncMs).c_str(), 1);
  });
  for (const char *suffix : {"", ".journal", ".journal.next"})
    unlink((var_file() + suffix).c_str());
  return status;
}
