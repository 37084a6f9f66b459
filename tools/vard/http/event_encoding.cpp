/*
 * Turns a change-stream message into JSON and keeps the result for other callers with the same
 * message. A lookup and an insertion each take the lock, with the encoding between them outside
 * it; the oldest entries go once the byte budget is passed. Results are shared and constant, so a
 * dropped one lives on while a caller holds it.
 */
#include "event_encoding.h"

#include <cstring>
#include <functional>

#include "common/event_format.h"
#include "event_json.h"

namespace varstore::vard::http {

std::shared_ptr<const EncodedEvents> encode_events(std::string_view payload, std::uint64_t run_id) {
  auto encoded = std::make_shared<EncodedEvents>();
  encoded->run_id = run_id;
  encoded->payload.assign(payload);
  // A record's JSON is about three times its bytes: keys, digits, the run.
  encoded->json.reserve(payload.size() * 4 + 64);
  std::size_t at = 0;
  events::RecordView r;
  while (events::read_record(payload, at, r)) {
    append_record_json(encoded->json, r, run_id);
    // Notes where this record's JSON ends, which is also where the next one begins.
    encoded->records.push_back({encoded->json.size(), record_resume_id(r), r.kind});
    encoded->skipped += r.skipped;
  }
  return encoded;
}

bool holds_snapshot(std::string_view payload) {
  std::size_t at = 0;
  events::RecordView first;
  return events::read_record(payload, at, first) && first.kind == events::kKindCurrent;
}

std::size_t EventEncodings::KeyHash::operator()(const Key &k) const {
  const std::hash<std::uint64_t> h;
  return h(k.run_id) ^ (h(k.first) * 31) ^ (h(k.size) * 1000003);
}

std::shared_ptr<const EncodedEvents> EventEncodings::encode(std::string_view payload,
                                                            std::uint64_t run_id) {
  Key key{run_id, 0, payload.size()};
  if (payload.size() >= sizeof(key.first))
    std::memcpy(&key.first, payload.data(), sizeof(key.first));
  {
    std::lock_guard lock(lock_);
    const auto found = by_key_.find(key);
    // Different messages can share a run, size and first bytes, so the whole payload is compared.
    if (found != by_key_.end() && found->second->payload == payload) return found->second;
  }
  // Encoded outside the lock: streams that meet the same new message at
  // once may each encode it, and the last one's stays.
  Entry encoded = encode_events(payload, run_id);
  std::lock_guard lock(lock_);
  by_key_[key] = encoded;
  order_.emplace_back(key, encoded);
  bytes_ += encoded->bytes();
  // The newest entry stays even when it alone exceeds the budget.
  while (bytes_ > kBudget && order_.size() > 1) {
    auto &[old_key, old] = order_.front();
    bytes_ -= old->bytes();
    const auto kept = by_key_.find(old_key);
    // A later encoding may have taken over this key; erasing it then would lose the newer entry.
    if (kept != by_key_.end() && kept->second == old) by_key_.erase(kept);
    order_.pop_front();
  }
  return encoded;
}

}  // namespace varstore::vard::http
