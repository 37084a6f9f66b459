/*
 * Opens a subscription for one call and passes its current records to the visitor until the synced
 * message closes the snapshot. Records already visited are not taken back when the stream then
 * fails or time runs out, so a caller must discard what it gathered if the result is false.
 */
#include "store_snapshot.h"

#include <chrono>

#include "common/event_format.h"
#include "live_subscription.h"

namespace varstore::vard::http {

namespace {

// A snapshot is taken whole and at once: a large window, handed back part
// by part.
constexpr std::int64_t kSnapshotWindow = 16 << 20;
constexpr auto kGiveUp = std::chrono::seconds(30);
constexpr int kWaitMs = 200;

}  // namespace

bool visit_snapshot(const NamePatterns &wanted, StoreGate &gate, std::string *error,
                    const std::function<void(const events::RecordView &)> &visit) {
  auto sub = LiveSubscription::open({wanted.patterns(), 0, 0}, "", gate, error, kSnapshotWindow);
  if (!sub) return false;
  std::vector<StreamMessage> messages;
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  // The time is checked only between batches, so the call can last somewhat longer than kGiveUp.
  while (std::chrono::steady_clock::now() < give_up) {
    sub->take(&messages, kWaitMs);
    std::int64_t bytes = 0;
    for (const StreamMessage &m : messages) {
      // Counted before the type is looked at, so that release is told of skipped messages too.
      bytes += static_cast<std::int64_t>(m.payload.size());
      if (m.type == events::kSynced) return true;
      if (m.type == events::kError || m.type == events::kStopped || m.type == events::kDropped) {
        *error = "the change stream said " + m.type + " before its snapshot was through";
        return false;
      }
      if (m.type != events::kEvents) continue;
      std::size_t at = 0;
      events::RecordView r;
      while (events::read_record(m.payload, at, r)) {
        if (r.kind == events::kKindCurrent) visit(r);
      }
    }
    messages.clear();
    sub->release(bytes);
  }
  *error = "the change stream gave no snapshot within " + std::to_string(kGiveUp.count()) + " s";
  return false;
}

}  // namespace varstore::vard::http
