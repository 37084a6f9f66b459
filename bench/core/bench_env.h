// What the library's benchmarks share: running without companion modules,
// a registry that never writes a file, and the process's memory figures.
#ifndef VARSTORE_BENCH_BENCH_ENV_H
#define VARSTORE_BENCH_BENCH_ENV_H

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "varstore/varstore.h"

namespace bench_env {

// The library looks for its modules through LD_LIBRARY_PATH first, which the
// dynamic loader reads once at start.  So a benchmark runs itself again with
// LD_LIBRARY_PATH naming a folder of files that bear the names of the modules
// to hide and cannot be loaded: the library then binds none of those, and
// finds the others beside itself.
inline void reexec_hiding_modules(char **argv, std::initializer_list<const char *> kinds) {
  if (std::getenv("VARSTORE_BENCH_REEXECUTED") != nullptr) return;
  std::string folder = "/tmp/varstore-bench-hidden-" + std::to_string(getpid());
  mkdir(folder.c_str(), 0700);
  for (const char *kind : kinds) {
    std::string file = folder + "/libvarstore-" + kind + ".so";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
  setenv("VARSTORE_BENCH_REEXECUTED", "1", 1);
  execv("/proc/self/exe", argv);
  std::perror("execv /proc/self/exe");
  std::exit(1);
}

// Removes the folder of hidden modules (same process id after the exec).
inline void remove_hidden_modules() {
  std::string folder = "/tmp/varstore-bench-hidden-" + std::to_string(getpid());
  for (const char *kind : {"trace", "settings", "rpc"})
    unlink((folder + "/libvarstore-" + kind + ".so").c_str());
  rmdir(folder.c_str());
}

inline void reexec_without_modules(char **argv) {
  reexec_hiding_modules(argv, {"trace", "settings", "rpc"});
}

// Whether a shared object whose path holds the text is mapped.
inline bool mapped(const char *name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// A location whose folder cannot be made, because a regular file stands where
// the folder would be: every save there fails at once, so that a load of it
// empties the registry without writing anything.
inline const char *unsaveable_path() {
  static std::string path = [] {
    std::string blocker = "/tmp/varstore-bench-blocker-" + std::to_string(getpid());
    int fd = open(blocker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return blocker + "/var.dat";
  }();
  return path.c_str();
}

inline void remove_unsaveable_path() {
  std::string path = unsaveable_path();
  unlink(path.substr(0, path.size() - 8).c_str());
}

// Empties the registry without saving it: the save that a load runs first
// fails at once, on the folder that cannot be made or, when the current file
// can be written, on its first write, since no file of the process may grow
// meanwhile.  The registry's file is the unsaveable one afterwards.  With
// release_memory the freed memory goes back to the system, so that the next
// allocations start from fresh pages as in a new process.
inline void clear_registry(bool release_memory = true) {
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &none);
  var_load(unsaveable_path());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, handler);
  if (release_memory) malloc_trim(0);
}

// Names v0, v1, ... made beforehand, so that no benchmark times their making.
inline const std::vector<std::string> &names(size_t n) {
  static std::vector<std::string> all;
  char name[VAR_NAME_SIZE];
  while (all.size() < n) {
    std::snprintf(name, sizeof name, "v%zu", all.size());
    all.emplace_back(name);
  }
  return all;
}

// Creates variables v0 ... v(n-1), ids 101 on, integer value 0.
inline void create_variables(size_t n, int persist = 0) {
  const auto &all = names(n);
  for (size_t i = 0; i < n; ++i) {
    var_info info{};
    std::memcpy(info.name, all[i].c_str(), all[i].size() + 1);
    info.initval[0] = '0';
    info.persist = persist;
    create_var(&info);
  }
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
inline long status_kb(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// Resets VmHWM to the current resident size.
inline void reset_peak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = write(fd, "5", 1);
  (void)n;
  close(fd);
}

// Bytes the allocator has handed out.
inline size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The baseline of a lookup by name: one uncontended lock and unlock of the
// library's lock type around one find in a map of n names.
inline void lock_pair_find_by_name(benchmark::State &state, size_t n, const char *name) {
  std::recursive_mutex lock;
  std::unordered_map<std::string, void *> map;
  for (const std::string &each : names(n)) map.emplace(each, &map);
  const std::string key = name;
  for (auto _ : state) {
    // The key counts as changed, so that each find is made in full.
    benchmark::DoNotOptimize(key);
    lock.lock();
    auto it = map.find(key);
    benchmark::DoNotOptimize(it);
    lock.unlock();
  }
}

// The main of a benchmark of files: takes --folder=DIR (into *folder),
// runs before_init, starts the library, refuses to run with the trace
// module loaded, runs the benchmarks and cleans up.  Its exit status.
inline int run_in_folder(int argc, char **argv, std::string *folder,
                         const std::function<void()> &before_init) {
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--folder=", 9) == 0)
      *folder = argv[i] + 9;
    else
      rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  before_init();
  var_init();
  if (mapped("libvarstore-trace")) {
    std::fprintf(stderr, "the trace module was loaded; the figures would not be comparable\n");
    return 1;
  }
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clear_registry();
  var_deinit();
  remove_unsaveable_path();
  remove_hidden_modules();
  return 0;
}

}  // namespace bench_env

#endif
