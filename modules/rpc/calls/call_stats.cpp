#include "calls/call_stats.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "calls/call_recording.h"
#include "varstore/companion.h"

namespace varstore::rpc {

namespace {

using Counter = std::atomic<std::uint64_t>;

// One procedure and status.  Its key is written before the slot is
// published and never changes; its counters are added to by any thread
// without a lock (relaxed: the figures are read as a whole only by
// rpc_call_stats, which may see one call half counted).
struct Slot {
  std::atomic<bool> ready{false};
  char procedure[32] = {};  // cut to 31 bytes, as rpc_call_stat holds it
  std::size_t length = 0;   // of the whole name
  std::int32_t status = 0;
  std::uint64_t hash = 0;
  Counter calls{0};
  Counter nanoseconds{0};
  Counter buckets[RPC_CALL_BUCKETS] = {};
};

// Slots are found by open addressing and only ever added: a call finds its
// slot with no lock and no allocation.  A new procedure and status take the
// lock once; past kSlots of them, figures go uncounted (statuses come from
// handlers, and names that no handler serves are counted as "", so callers
// cannot fill the table).
constexpr std::size_t kSlots = 512;

struct Table {
  std::mutex adding;
  Slot slots[kSlots];
  Counter lost{0};
};

Table &table() {
  static Table t;
  return t;
}

std::uint64_t key_hash(std::string_view procedure, std::int32_t status) {
  std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint32_t>(status);
  for (const char c : procedure) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

std::size_t kept_length(std::size_t length) {
  return std::min<std::size_t>(length, sizeof(Slot::procedure) - 1);
}

bool holds(const Slot &slot, std::string_view procedure, std::int32_t status, std::uint64_t h) {
  return slot.hash == h && slot.status == status && slot.length == procedure.size() &&
         std::memcmp(slot.procedure, procedure.data(), kept_length(procedure.size())) == 0;
}

Slot *find_slot(Table &t, std::string_view procedure, std::int32_t status, std::uint64_t h) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot &slot = t.slots[(h + i) % kSlots];
    if (!slot.ready.load(std::memory_order_acquire)) return nullptr;
    if (holds(slot, procedure, status, h)) return &slot;
  }
  return nullptr;
}

Slot *add_slot(Table &t, std::string_view procedure, std::int32_t status, std::uint64_t h) {
  std::lock_guard guard(t.adding);
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot &slot = t.slots[(h + i) % kSlots];
    if (slot.ready.load(std::memory_order_acquire)) {
      if (holds(slot, procedure, status, h)) return &slot;
      continue;
    }
    // An unnamed request (a malformed one) has no bytes to copy.
    if (!procedure.empty())
      std::memcpy(slot.procedure, procedure.data(), kept_length(procedure.size()));
    slot.length = procedure.size();
    slot.status = status;
    slot.hash = h;
    slot.ready.store(true, std::memory_order_release);
    return &slot;
  }
  return nullptr;
}

}  // namespace

void prepare_call_stats() {
  table();
}

void record_call(std::string_view procedure, std::int32_t status, CallClock::duration took) {
  static constexpr double kBounds[] = RPC_CALL_BUCKET_BOUNDS;
  Table &t = table();
  const std::uint64_t h = key_hash(procedure, status);
  Slot *slot = find_slot(t, procedure, status, h);
  if (slot == nullptr) slot = add_slot(t, procedure, status, h);
  if (slot == nullptr) {
    t.lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const double seconds = std::chrono::duration<double>(took).count();
  const auto bucket = static_cast<std::size_t>(
      std::upper_bound(std::begin(kBounds), std::end(kBounds), seconds) - std::begin(kBounds));
  slot->calls.fetch_add(1, std::memory_order_relaxed);
  slot->nanoseconds.fetch_add(
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
      std::memory_order_relaxed);
  slot->buckets[std::min<std::size_t>(bucket, RPC_CALL_BUCKETS - 1)].fetch_add(
      1, std::memory_order_relaxed);
}

}  // namespace varstore::rpc

extern "C" VARSTORE_EXPORT int rpc_call_stats(rpc_call_stat *out, int max) {
  using varstore::rpc::Slot;
  varstore::rpc::Table &t = varstore::rpc::table();
  // In the order of their names and statuses, as a reader of the figures
  // expects them.
  std::vector<const Slot *> seen;
  for (const Slot &slot : t.slots) {
    if (slot.ready.load(std::memory_order_acquire)) seen.push_back(&slot);
  }
  std::sort(seen.begin(), seen.end(), [](const Slot *a, const Slot *b) {
    const int order = std::strcmp(a->procedure, b->procedure);
    return order != 0 ? order < 0 : a->status < b->status;
  });
  int i = 0;
  for (const Slot *slot : seen) {
    if (out != nullptr && i < max) {
      rpc_call_stat &s = out[i];
      s = rpc_call_stat{};
      std::memcpy(s.procedure, slot->procedure, varstore::rpc::kept_length(slot->length));
      s.status = slot->status;
      s.calls = slot->calls.load(std::memory_order_relaxed);
      s.seconds_sum = static_cast<double>(slot->nanoseconds.load(std::memory_order_relaxed)) * 1e-9;
      for (int b = 0; b < RPC_CALL_BUCKETS; ++b) {
        s.buckets[b] = slot->buckets[b].load(std::memory_order_relaxed);
      }
    }
    ++i;
  }
  return i;
}
