// By-name set_int_var and get_int_var with the real trace module bound at its
// default level 4, against one uncontended lock and unlock of the library's
// lock type plus one std::unordered_map find by name, in the same run.  The
// value writes and reads trace at levels 5 and 6, which level 4 does not
// record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench_env.h"
#include "varstore/varstore.h"

namespace {

constexpr size_t kRegistrySize = 1000;
const char *const kName = "v500";

void BM_LockPairFindByName(benchmark::State &state) {
  bench_env::lock_pair_find_by_name(state, kRegistrySize, kName);
}
BENCHMARK(BM_LockPairFindByName);

void BM_SetIntByName(benchmark::State &state) {
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set_int_var(kName, ++value));
}
BENCHMARK(BM_SetIntByName);

void BM_GetIntByName(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(get_int_var(kName));
}
BENCHMARK(BM_GetIntByName);

}  // namespace

int main(int argc, char **argv) {
  // The trace module alone, at its default level, writing to a file of its
  // own; the settings and remote-call modules stay out.
  if (std::getenv("VARSTORE_BENCH_REEXECUTED") == nullptr) {
    unsetenv("VARSTORE_TRACE_LEVEL");
    std::string log = "/tmp/varstore-bench-trace-" + std::to_string(getpid()) + ".log";
    setenv("VARSTORE_TRACE_FILE", log.c_str(), 1);
  }
  bench_env::reexec_hiding_modules(argv, {"settings", "rpc"});
  var_init();
  if (!bench_env::mapped("libvarstore-trace.so")) {
    std::fprintf(stderr, "the trace module is not loaded (build target varstore-trace)\n");
    return 1;
  }
  // Nothing is ever saved: the registry's file is one that cannot be made.
  var_load(bench_env::unsaveable_path());
  bench_env::create_variables(kRegistrySize);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  var_deinit();
  bench_env::remove_unsaveable_path();
  bench_env::remove_hidden_modules();
  unlink(std::getenv("VARSTORE_TRACE_FILE"));
  return 0;
}
