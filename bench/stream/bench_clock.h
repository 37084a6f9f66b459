// Clocks and CPU readings shared by the stream benchmark's parts.
#ifndef VARSTORE_STREAM_BENCH_CLOCK_H
#define VARSTORE_STREAM_BENCH_CLOCK_H

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace stream_bench {

// Supplies the time, CPU and summary figures for the benchmarks. A caller takes the set of
// threads, may narrow it with named(), and subtracts two cpu_seconds() readings of the same set to
// get the CPU used between them. Times come from the monotonic clock, so changes to the wall clock
// do not disturb differences.
inline std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The threads of this process, by id.
inline std::set<int> threads() {
  std::set<int> out;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return out;
}

// CPU seconds (user + system) that the given threads have used.
inline double cpu_seconds(const std::set<int> &tids) {
  double total = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int tid : tids) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name sits in parentheses and may itself hold blanks or ')', so fields are counted
    // from the last one. A thread that has ended yields no text and adds nothing.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // Counting from the state field as 0, these are utime and stime, in clock ticks.
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
  }
  return total;
}

// The threads among tids whose name is `name`.
inline std::set<int> named(const std::set<int> &tids, const std::string &name) {
  std::set<int> out;
  for (int tid : tids) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) out.insert(tid);
  }
  return out;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values.
  return v[v.size() / 2];
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 2000 values and p = 0.99 this is index 1980; the minimum keeps p = 1 inside the vector.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace stream_bench

#endif
