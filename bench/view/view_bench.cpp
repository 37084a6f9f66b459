// The shared view beside its baselines, in one run:
//
//   view_bench --local PATH --redis PATH    (view_bench.sh starts both)
//
// - a read through the view (varc_view_geti, varc_view_gets) of a variable
//   of a running vard: p50 of the mean of 1000 reads, over many rounds;
// - Redis's GET over its unix socket, one client's round trip: p50;
// - staleness, in this process: a writer thread writes a counter into a
//   store with the view while a reader polls the slot through a read-only
//   mapping of the segment it was handed; p50 of the time from the start of
//   a write to the reader seeing it;
// - a handle write (seti) with the view and without, ns per write (median
//   of 9 runs), and geti with the view (no lock: the slot's sequence lock)
//   beside geti without it (a lock pair).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/view_layout.h"
#include "platform/sealed_memory.h"
#include "store/registry.h"
#include "varstore/client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace c = varstore::common;

double nanos(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- reads through the view of a running vard ----
struct ViewReads {
  double geti_ns, gets_ns;
};

ViewReads view_reads(const std::string &local) {
  varc_options o{};
  const std::string endpoint = "unix://" + local;
  o.endpoint = endpoint.c_str();
  varc_view *view = nullptr;
  if (varc_view_open(&o, &view) != VAR_OK) {
    std::fprintf(stderr, "view_bench: no view: %s\n", varc_open_error());
    std::exit(1);
  }
  varc_view_var var{};
  if (varc_view_find(view, "bench", &var) != VAR_OK) {
    std::fprintf(stderr, "view_bench: no variable bench in the view\n");
    std::exit(1);
  }
  constexpr int kReads = 1000, kRounds = 2000;
  const auto rounds = [&](auto read) {
    std::vector<double> per_read(kRounds);
    for (int r = 0; r < kRounds; ++r) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kReads; ++i) read();
      per_read[r] = nanos(Clock::now() - t0) / kReads;
    }
    return median(per_read);
  };
  volatile int32_t sink = 0;
  char buf[VAR_TEXT_SIZE];
  ViewReads out{};
  out.geti_ns = rounds([&] {
    int32_t value;
    varc_view_geti(view, &var, &value, nullptr);
    sink = value;
  });
  out.gets_ns = rounds([&] { varc_view_gets(view, &var, buf, nullptr); });
  (void)sink;
  varc_view_close(view);
  return out;
}

// ---- Redis GET over its unix socket ----
double redis_get_p50(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "view_bench: no redis at %s\n", path.c_str());
    std::exit(1);
  }
  static const char kGet[] = "*2\r\n$3\r\nGET\r\n$5\r\nbench\r\n";
  const auto get = [fd] {
    if (write(fd, kGet, sizeof kGet - 1) != static_cast<ssize_t>(sizeof kGet - 1)) std::exit(1);
    char buf[64];
    std::size_t got = 0;
    // "$5\r\n12345\r\n": 11 bytes
    while (got < 11) {
      const ssize_t n = read(fd, buf + got, sizeof buf - got);
      if (n <= 0) std::exit(1);
      got += static_cast<std::size_t>(n);
    }
  };
  for (int i = 0; i < 2000; ++i) get();
  std::vector<double> took(20000);
  for (double &t : took) {
    const auto t0 = Clock::now();
    get();
    t = nanos(Clock::now() - t0);
  }
  close(fd);
  return median(took);
}

// ---- in this process: writes and staleness ----
int create(CVarManage &reg, const char *name) {
  var_info info{};
  std::snprintf(info.name, sizeof info.name, "%s", name);
  std::snprintf(info.initval, sizeof info.initval, "0");
  reg.CreateVar(&info);
  return info.id;
}

double write_ns(bool with_view) {
  std::vector<double> runs;
  for (int run = 0; run < 9; ++run) {
    CVarManage reg;
    if (with_view) reg.OpenView();
    cpvar *cell = reg.FindVarById(create(reg, "bench"));
    constexpr int kWrites = 2000000;
    const auto t0 = Clock::now();
    for (int i = 0; i < kWrites; ++i) cell->seti(i);
    runs.push_back(nanos(Clock::now() - t0) / kWrites);
  }
  return median(runs);
}

double geti_ns(bool with_view) {
  std::vector<double> runs;
  for (int run = 0; run < 9; ++run) {
    CVarManage reg;
    if (with_view) reg.OpenView();
    cpvar *cell = reg.FindVarById(create(reg, "bench"));
    constexpr int kReads = 2000000;
    volatile int32_t sink = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) sink = cell->geti();
    (void)sink;
    runs.push_back(nanos(Clock::now() - t0) / kReads);
  }
  return median(runs);
}

double staleness_p50_ns() {
  CVarManage reg;
  reg.OpenView();
  cpvar *cell = reg.FindVarById(create(reg, "bench"));
  const int fd = reg.ViewSegmentFd(0);
  std::size_t size = 0;
  const char *base = varstore::platform::map_sealed_for_reading(fd, c::segment_bytes(0), &size);
  close(fd);
  const char *slot = base + c::slot_place(0).offset;
  constexpr int kWrites = 20000;
  std::vector<Clock::time_point> written(kWrites), seen(kWrites);
  std::atomic<int> last_seen{-1};
  std::thread reader([&] {
    c::SlotCopy copy;
    int64_t last = -1;
    while (last < kWrites - 1) {
      if (!c::try_copy_slot(slot, &copy, false) || copy.number == last) continue;
      const auto now = Clock::now();
      last = copy.number;
      if (last >= 0 && last < kWrites) seen[last] = now;
      last_seen.store(static_cast<int>(last), std::memory_order_release);
    }
  });
  cell->seti(-1);
  std::mt19937 random(7);
  for (int i = 0; i < kWrites; ++i) {
    // A pause of its own before each write, so that writes do not follow the
    // reader's polls in step.
    const auto until = Clock::now() + std::chrono::nanoseconds(random() % 2000);
    while (Clock::now() < until) {
    }
    written[i] = Clock::now();
    cell->seti(i);
    while (last_seen.load(std::memory_order_acquire) < i) {
    }
  }
  reader.join();
  std::vector<double> took(kWrites);
  for (int i = 0; i < kWrites; ++i) took[i] = nanos(seen[i] - written[i]);
  varstore::platform::unmap_for_reading(base, size);
  return median(took);
}

}  // namespace

int main(int argc, char **argv) {
  std::string local, redis;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--local") local = argv[i + 1];
    if (flag == "--redis") redis = argv[i + 1];
  }
  if (local.empty() || redis.empty()) {
    std::fprintf(stderr, "usage: view_bench --local PATH --redis PATH (see view_bench.sh)\n");
    return 2;
  }
  const ViewReads reads = view_reads(local);
  const double redis_ns = redis_get_p50(redis);
  std::printf("read through the view p50: geti %.1f ns, gets %.1f ns\n", reads.geti_ns,
              reads.gets_ns);
  std::printf("redis GET over its unix socket p50: %.0f ns (%.0fx the view's geti)\n", redis_ns,
              redis_ns / reads.geti_ns);
  std::printf("staleness p50 (write to a polling reader seeing it): %.0f ns\n", staleness_p50_ns());
  const double without = write_ns(false), with = write_ns(true);
  std::printf("handle seti: %.1f ns without the view, %.1f ns with it (%.2fx)\n", without, with,
              with / without);
  const double locked = geti_ns(false), lock_free = geti_ns(true);
  std::printf("handle geti: %.1f ns without the view (a lock pair), %.1f ns with it (%.2fx)\n",
              locked, lock_free, lock_free / locked);
  return 0;
}
