#include "calls/call_stats.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calls/call_recording.h"
#include "varstore/companion.h"

namespace varstore::rpc {

namespace {

struct Key {
  std::string procedure;
  std::int32_t status;
  bool operator<(const Key &other) const {
    return procedure != other.procedure ? procedure < other.procedure : status < other.status;
  }
};

struct Figures {
  std::uint64_t calls = 0;
  double seconds_sum = 0;
  std::uint64_t buckets[RPC_CALL_BUCKETS] = {};
};

struct Table {
  std::mutex lock;
  std::map<Key, Figures> figures;
  std::string scratch;  // the key's text, reused so that a lookup does not allocate
};

Table &table() {
  static Table t;
  return t;
}

}  // namespace

void prepare_call_stats() {
  table();
}

void record_call(std::string_view procedure, std::int32_t status, CallClock::duration took) {
  static constexpr double kBounds[] = RPC_CALL_BUCKET_BOUNDS;
  const double seconds = std::chrono::duration<double>(took).count();
  const auto bucket = static_cast<std::size_t>(
      std::upper_bound(std::begin(kBounds), std::end(kBounds), seconds) - std::begin(kBounds));
  Table &t = table();
  std::lock_guard guard(t.lock);
  try {
    t.scratch.assign(procedure);
    Key key{std::move(t.scratch), status};
    Figures &f = t.figures[key];
    t.scratch = std::move(key.procedure);
    ++f.calls;
    f.seconds_sum += seconds;
    ++f.buckets[std::min<std::size_t>(bucket, RPC_CALL_BUCKETS - 1)];
  } catch (const std::bad_alloc &) {
    // A figure lost is better than a call lost.
  }
}

}  // namespace varstore::rpc

extern "C" VARSTORE_EXPORT int rpc_call_stats(rpc_call_stat *out, int max) {
  varstore::rpc::Table &t = varstore::rpc::table();
  std::lock_guard guard(t.lock);
  int i = 0;
  for (const auto &[key, f] : t.figures) {
    if (out != nullptr && i < max) {
      rpc_call_stat &s = out[i];
      s = rpc_call_stat{};
      std::strncpy(s.procedure, key.procedure.c_str(), sizeof(s.procedure) - 1);
      s.status = key.status;
      s.calls = f.calls;
      s.seconds_sum = f.seconds_sum;
      std::copy(std::begin(f.buckets), std::end(f.buckets), s.buckets);
    }
    ++i;
  }
  return i;
}
