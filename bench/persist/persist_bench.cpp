// Saving and loading 1,000,000 variables (a file of about 328 MB), with the
// peak memory of each, against baselines measured in the same run on the same
// bytes: one write, fsync and rename of a new file for the save; one read of
// the file into memory for the load.
//
//   persist_bench [--folder=DIR] [benchmark flags]
//
// The files go to DIR (default: the working folder), which should be on the
// disk under test.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "common/variable_file.h"
#include "varstore/varstore.h"

namespace {

constexpr size_t kVariables = 1000000;
std::string folder = ".";

std::string var_file() {
  return folder + "/persist_bench_var.dat";
}

// The whole file read with one read into memory of its size.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};
FileBytes read_whole(const std::string &path) {
  FileBytes bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return bytes;
  size_t want = static_cast<size_t>(st.st_size);
  bytes.data.reset(new char[want]);
  while (bytes.size < want) {
    ssize_t n = read(fd, bytes.data.get() + bytes.size, want - bytes.size);
    if (n <= 0) break;
    bytes.size += static_cast<size_t>(n);
  }
  close(fd);
  return bytes;
}

// A registry of kVariables persisted variables, values of every kind, saved
// once to var_file(), which is the registry's file afterwards.
void prepare_file() {
  static bool done = false;
  if (done) return;
  bench_env::clear_registry();
  unlink(var_file().c_str());
  var_load(var_file().c_str());  // adopts the location; there is no file yet
  bench_env::create_variables(kVariables, 1);
  const auto &names = bench_env::names(kVariables);
  for (size_t i = 0; i < kVariables; i += 3) set_var(names[i].c_str(), "some text value");
  for (size_t i = 1; i < kVariables; i += 3) set_double_var(names[i].c_str(), i * 0.5 + 0.25);
  if (var_save() != VAR_OK) std::fprintf(stderr, "cannot write %s\n", var_file().c_str());
  done = true;
}

void record_peak(benchmark::State &state, long rss_before_kb) {
  long peak = bench_env::status_kb("VmHWM");
  state.counters["peak_extra_MB"] = static_cast<double>(peak - rss_before_kb) / 1024.0;
}

// --- save --------------------------------------------------------------

void BM_SaveBaseline_WriteFsyncRename(benchmark::State &state) {
  prepare_file();
  FileBytes bytes = read_whole(var_file());
  const std::string temp = folder + "/persist_bench_baseline.tmp";
  const std::string target = folder + "/persist_bench_baseline.dat";
  for (auto _ : state) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t done = 0;
    while (done < bytes.size) {
      ssize_t n = write(fd, bytes.data.get() + done, bytes.size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    fsync(fd);
    close(fd);
    rename(temp.c_str(), target.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size));
  unlink(target.c_str());
}
BENCHMARK(BM_SaveBaseline_WriteFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Save(benchmark::State &state) {
  prepare_file();
  // The registry holds the variables of var_file(), which the saves replace.
  bench_env::clear_registry();
  if (var_load(var_file().c_str()) != VAR_OK) state.SkipWithError("var_load failed");
  int value = 0;
  long rss_before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    set_int_var("v0", ++value);  // something to save
    rss_before = bench_env::status_kb("VmRSS");
    bench_env::reset_peak();
    state.ResumeTiming();
    if (var_save() != VAR_OK) state.SkipWithError("var_save failed");
  }
  record_peak(state, rss_before);
  state.SetBytesProcessed(static_cast<int64_t>(
      state.iterations() * varstore::common::whole_file_size(static_cast<int32_t>(kVariables))));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- load --------------------------------------------------------------

void BM_LoadBaseline_ReadWhole(benchmark::State &state) {
  prepare_file();
  size_t size = 0;
  for (auto _ : state) {
    FileBytes bytes = read_whole(var_file());
    size = bytes.size;
    benchmark::DoNotOptimize(bytes.data.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LoadBaseline_ReadWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

// A load into an empty registry: the variables of the last load are freed
// (without a save) outside the timing.
void BM_Load(benchmark::State &state) {
  prepare_file();
  long rss_before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench_env::clear_registry();
    rss_before = bench_env::status_kb("VmRSS");
    bench_env::reset_peak();
    state.ResumeTiming();
    if (var_load(var_file().c_str()) != VAR_OK) state.SkipWithError("var_load failed");
  }
  record_peak(state, rss_before);
  state.counters["registry_MB"] =
      static_cast<double>(bench_env::status_kb("VmRSS") - rss_before) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(
      state.iterations() * varstore::common::whole_file_size(static_cast<int32_t>(kVariables))));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  bench_env::reexec_without_modules(argv);
  int status = bench_env::run_in_folder(argc, argv, &folder, [] {});
  unlink(var_file().c_str());
  return status;
}
