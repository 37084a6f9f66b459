// Speed of the core library without companion modules, against baselines
// measured in the same run:
//   - handle operations against one uncontended lock and unlock of the lock
//     type the library uses (std::recursive_mutex);
//   - by-name and by-id operations against that lock pair plus one
//     std::unordered_map find of the same key type, in a map of as many
//     entries as the registry holds;
//   - create_var per variable at 1e3 ... 1e6 variables;
//   - memory per variable at 1e6 variables.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench_env.h"
#include "varstore/varstore.h"

namespace {

constexpr size_t kRegistrySize = 1000;
const char *const kName = "v500";
constexpr int kId = 601;           // the id of v500
constexpr size_t kCellSize = 640;  // about what one variable's cell takes

// --- baselines ---------------------------------------------------------

void BM_LockPair(benchmark::State &state) {
  std::recursive_mutex lock;
  for (auto _ : state) {
    lock.lock();
    lock.unlock();
  }
}
BENCHMARK(BM_LockPair);

void BM_LockPairFindByName(benchmark::State &state) {
  bench_env::lock_pair_find_by_name(state, kRegistrySize, kName);
}
BENCHMARK(BM_LockPairFindByName);

void BM_LockPairFindById(benchmark::State &state) {
  std::recursive_mutex lock;
  std::unordered_map<int32_t, void *> map;
  for (size_t i = 0; i < kRegistrySize; ++i) map.emplace(static_cast<int32_t>(101 + i), &map);
  int32_t key = kId;
  for (auto _ : state) {
    // The key counts as changed, so that each find is made in full.
    benchmark::DoNotOptimize(key);
    lock.lock();
    auto it = map.find(key);
    benchmark::DoNotOptimize(it);
    lock.unlock();
  }
}
BENCHMARK(BM_LockPairFindById);

// --- the library -------------------------------------------------------

void fill_registry() {
  if (get_var_list(nullptr) == static_cast<int>(kRegistrySize) && get_var_id(kName) == kId) return;
  bench_env::clear_registry();
  bench_env::create_variables(kRegistrySize);
}

void BM_HandleSeti(benchmark::State &state) {
  fill_registry();
  ipvar *h = get_ipvars(kName);
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ipvar_seti(h, ++value));
}
BENCHMARK(BM_HandleSeti);

void BM_HandleGeti(benchmark::State &state) {
  fill_registry();
  ipvar *h = get_ipvars(kName);
  for (auto _ : state) benchmark::DoNotOptimize(ipvar_geti(h));
}
BENCHMARK(BM_HandleGeti);

void BM_SetIntByName(benchmark::State &state) {
  fill_registry();
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set_int_var(kName, ++value));
}
BENCHMARK(BM_SetIntByName);

void BM_GetIntByName(benchmark::State &state) {
  fill_registry();
  for (auto _ : state) benchmark::DoNotOptimize(get_int_var(kName));
}
BENCHMARK(BM_GetIntByName);

void BM_SetIntById(benchmark::State &state) {
  fill_registry();
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(setd_int_var(kId, ++value));
}
BENCHMARK(BM_SetIntById);

void BM_GetIntById(benchmark::State &state) {
  fill_registry();
  for (auto _ : state) benchmark::DoNotOptimize(getd_int_var(kId));
}
BENCHMARK(BM_GetIntById);

// create_var with requested id 0, timed per variable while the registry
// grows from empty to n variables.  Fresh memory: every round starts from
// pages the process has not touched, as a new process does.  Reused memory:
// the allocator already holds the pages, so that the figure shows the
// library's own work and its cache misses.
void create_round(benchmark::State &state, bool reuse) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto &names = bench_env::names(n);
  bench_env::clear_registry();
  if (reuse) {
    bench_env::create_variables(n);
    bench_env::clear_registry(false);
  }
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      var_info info{};
      std::memcpy(info.name, names[i].c_str(), names[i].size() + 1);
      info.initval[0] = '0';
      benchmark::DoNotOptimize(create_var(&info));
    }
    state.PauseTiming();
    bench_env::clear_registry(!reuse);
    state.ResumeTiming();
  }
  state.counters["per_var"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_CreateVar_FreshMemory(benchmark::State &state) {
  create_round(state, false);
}
void BM_CreateVar_ReusedMemory(benchmark::State &state) {
  create_round(state, true);
}

// The floor of the registry's structures: a cell-sized allocation and an
// insertion into an unordered_map by name and one by id per variable, in
// reused memory.
void insert_round(size_t n, bool timed, benchmark::State &state) {
  const auto &names = bench_env::names(n);
  std::unordered_map<std::string, char *> by_name;
  std::unordered_map<int32_t, char *> by_id;
  for (size_t i = 0; i < n; ++i) {
    char *cell = new char[kCellSize]();
    by_id.emplace(static_cast<int32_t>(101 + i), cell);
    by_name.emplace(names[i], cell);
  }
  if (timed) state.PauseTiming();
  for (auto &entry : by_id) delete[] entry.second;
  by_id.clear();
  by_name.clear();
  if (timed) state.ResumeTiming();
}

void BM_MapInsertFloor(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  insert_round(n, false, state);
  for (auto _ : state) insert_round(n, true, state);
  state.counters["per_var"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

#define CREATE_SIZES \
  Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(BM_CreateVar_FreshMemory)->CREATE_SIZES;
BENCHMARK(BM_CreateVar_ReusedMemory)->CREATE_SIZES;
BENCHMARK(BM_MapInsertFloor)->CREATE_SIZES;

// Memory that 1e6 variables hold: resident set and allocator figures.
void BM_MemoryPerVariable(benchmark::State &state) {
  constexpr size_t n = 1000000;
  bench_env::names(n);
  for (auto _ : state) {
    state.PauseTiming();
    bench_env::clear_registry();
    long rss_before = bench_env::status_kb("VmRSS");
    size_t heap_before = bench_env::heap_in_use();
    state.ResumeTiming();
    bench_env::create_variables(n);
    state.PauseTiming();
    long rss_after = bench_env::status_kb("VmRSS");
    size_t heap_after = bench_env::heap_in_use();
    state.counters["rss_bytes_per_var"] = 1024.0 * static_cast<double>(rss_after - rss_before) / n;
    state.counters["heap_bytes_per_var"] = static_cast<double>(heap_after - heap_before) / n;
    bench_env::clear_registry();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryPerVariable)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  bench_env::reexec_without_modules(argv);
  // Freed memory stays with the allocator until a benchmark hands it back.
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  var_init();
  if (bench_env::mapped("libvarstore-trace") || bench_env::mapped("libvarstore-settings") ||
      bench_env::mapped("libvarstore-rpc")) {
    std::fprintf(stderr, "a companion module was loaded; the figures would not be comparable\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_env::clear_registry();
  var_deinit();
  bench_env::remove_unsaveable_path();
  bench_env::remove_hidden_modules();
  return 0;
}
