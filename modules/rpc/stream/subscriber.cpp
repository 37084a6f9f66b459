/*
 * Merges variable changes for one subscriber and builds them into batches on demand. restart() and
 * stopped() empty the state, after which offers are ignored until begin_snapshot(). offer() puts a
 * change into its variable's slot, and due_time() decides whether that slot joins the send list
 * (head_ to tail_) or waits in held_, from which release_due() moves it to the list. front()
 * stages or picks the next message and returns the same one until pop() is called. The list links
 * slots by pointer, so a slot must be unlinked before it leaves slots_.
 */
#include "stream/subscriber.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/event_format.h"
#include "varstore/varstore.h"

namespace varstore::rpc {

namespace {

// The value as a number, for the deadband; false for text that is not one.
bool parse_number(const std::string &value, double &out) {
  if (value.empty()) return false;
  // strtod() sets errno on a range error but does not reset it, so a stale ERANGE would make a
  // good number look like text.
  errno = 0;
  char *end = nullptr;
  out = std::strtod(value.c_str(), &end);
  // The whole text must be used: "12abc" stops at 'a' and fails. "1e999" fails by errno, "nan" and
  // "inf" by isfinite(). out may be written even on failure, so callers must go by the result.
  return errno == 0 && end != value.c_str() && *end == '\0' && std::isfinite(out);
}

// skipped comes apart from c because the slot's total also counts the changes merged away, which
// c.skipped alone does not.
events::RecordView view(const Change &c, std::uint32_t skipped) {
  events::RecordView r;
  r.seq = c.seq;
  r.time_ns = c.time_ns;
  r.skipped = skipped;
  r.id = c.id;
  r.kind = static_cast<std::uint8_t>(c.kind);
  r.type = static_cast<std::uint8_t>(c.type);
  r.persist = static_cast<std::uint8_t>(c.persist != 0);
  r.name = c.name;
  r.value = c.value;
  r.desc = c.desc;
  r.initval = c.initval;
  return r;
}

// What a slot costs beyond its struct: the map's node and bucket, and the
// change's texts on the heap (a rough mean).
constexpr std::size_t kSlotOverhead = 32 + 96;
constexpr std::size_t kSetEntryBytes = 32;
constexpr std::size_t kHeldBytes = 48;
constexpr std::size_t kSpareSlots = 256;

}  // namespace

Subscriber::Subscriber(std::uint32_t token, SubscriptionFilter filter)
    : token_(token), filter_(std::move(filter)) {
  // Reads filter_, as the argument has been moved from. Summed once, since no method here changes
  // the filter.
  for (const std::string &name : filter_.names) filter_bytes_ += kSetEntryBytes + name.capacity();
  for (const std::string &prefix : filter_.prefixes) filter_bytes_ += 32 + prefix.capacity();
}

// Leaves needs_snapshot_ to the callers, which both set it. The list pointers and held_ refer to
// slots, so they have to be emptied along with slots_.
void Subscriber::forget_all() {
  queue_.clear();
  queue_bytes_ = 0;
  staged_ready_ = false;
  snapshot_.reset();
  sending_snapshot_ = snapshot_rule_ = false;
  slots_.clear();
  spare_.clear();
  head_ = tail_ = nullptr;
  held_.clear();
  pending_count_ = 0;
  known_.clear();
  clear_pending_ = false;
  clear_skipped_ = 0;
  alarms_.clear();
  alarm_place_.clear();
  alarms_popped_ = 0;
  alarm_bytes_ = 0;
}

void Subscriber::restart() {
  forget_all();
  OutMessage subscribed;
  subscribed.type = events::kSubscribed;
  subscribed.payload.resize(4);
  events::put_le(reinterpret_cast<unsigned char *>(subscribed.payload.data()), token_);
  subscribed.has_payload = true;
  push_fixed(std::move(subscribed));
  needs_snapshot_ = true;
}

// The size is taken before the move, which may change the payload's capacity. pop() subtracts the
// same sum.
void Subscriber::push_fixed(OutMessage message) {
  queue_bytes_ += sizeof(OutMessage) + message.payload.capacity();
  queue_.push_back(std::move(message));
}

// The two flags end independently: sending_snapshot_ when the last record is batched,
// snapshot_rule_ when the older changes are drained or a clear arrives.
void Subscriber::begin_snapshot(std::shared_ptr<const Snapshot> snapshot) {
  snapshot_ = std::move(snapshot);
  cursor_ = 0;
  sending_snapshot_ = snapshot_rule_ = true;
  needs_snapshot_ = false;
}

void Subscriber::snapshot_drained() {
  snapshot_rule_ = false;
  drop_snapshot();
}

// Both the sending and the version rule read the snapshot, so whichever ends last lets go of it.
void Subscriber::drop_snapshot() {
  if (!sending_snapshot_ && !snapshot_rule_) snapshot_.reset();
}

// Treats a snapshot record as a sent value, so that the deadband and the interval count from it.
// Marks nothing pending.
void Subscriber::note_current(const events::RecordView &r, std::int64_t now_ns) {
  if (!filter_.all) known_.insert(r.id);
  if (!keeps_sent()) return;
  Slot &slot = slot_of(r.id);
  slot.has_sent = true;
  slot.last_type = r.type;
  slot.numeric = (r.type == VAR_TYPE_INT || r.type == VAR_TYPE_DOUBLE) &&
                 parse_number(std::string(r.value), slot.last_number);
  slot.last_sent_ns = now_ns;
}

// Stages the next matching records, or queues "synced" and returns false when none is left. The
// size is tested before each record, so a batch can pass kBatchBytes by part of its last one.
bool Subscriber::build_snapshot_batch(std::int64_t now_ns) {
  const std::string &records = snapshot_->records();
  staged_.type = events::kEvents;
  staged_.has_payload = true;
  staged_.payload.clear();
  staged_.records = 0;
  events::RecordView r;
  while (cursor_ < records.size() && staged_.payload.size() < events::kBatchBytes) {
    // read_record() moves cursor_ past the record; the start is kept so that its encoded bytes can
    // be copied as they are.
    const std::size_t start = cursor_;
    if (!events::read_record(records, cursor_, r)) {
      cursor_ = records.size();  // never: the snapshot encoded it
      break;
    }
    if (!filter_.matches(r.name)) continue;
    staged_.payload.append(records, start, cursor_ - start);
    ++staged_.records;
    note_current(r, now_ns);
  }
  if (!staged_.payload.empty()) {
    staged_ready_ = true;
    return true;
  }
  // Every record went out: the snapshot's end.
  OutMessage synced;
  synced.type = events::kSynced;
  synced.payload.resize(8);
  // The seq has to be read before drop_snapshot() below, which may release the snapshot.
  events::put_le(reinterpret_cast<unsigned char *>(synced.payload.data()), snapshot_->seq());
  synced.has_payload = true;
  push_fixed(std::move(synced));
  sending_snapshot_ = false;
  drop_snapshot();
  return false;
}

bool Subscriber::unsent_match(std::int32_t id) const {
  if (!sending_snapshot_) return false;
  const Snapshot::Entry *entry = snapshot_->find(id);
  // An offset before cursor_ means the record has been handled already; known_ then tells whether
  // the subscriber got it.
  if (entry == nullptr || entry->offset < cursor_) return false;
  std::size_t offset = entry->offset;
  events::RecordView r;
  return events::read_record(snapshot_->records(), offset, r) && filter_.matches(r.name);
}

// Finds the variable's slot, or makes one from a spare node if there is one. Map nodes keep their
// address through a rehash, which the list pointers depend on.
Subscriber::Slot &Subscriber::slot_of(std::int32_t id) {
  const auto found = slots_.find(id);
  if (found != slots_.end()) return found->second;
  if (spare_.empty()) return slots_[id];
  Slots::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = id;
  // A fresh slot but for the capacity of the change's texts (merge() gives
  // the change its contents before anything reads it).
  static_cast<SlotState &>(node.mapped()) = SlotState{};
  return slots_.insert(std::move(node)).position->second;
}

// The slot must be unlinked and not held. The reference may be dead afterwards, since the node can
// be erased.
void Subscriber::release(Slot &slot) {
  const auto found = slots_.find(slot.change.id);
  if (found == slots_.end() || &found->second != &slot) return;
  if (spare_.size() < kSpareSlots) {
    spare_.push_back(slots_.extract(found));
  } else {
    slots_.erase(found);
  }
}

std::size_t Subscriber::bytes() const {
  std::size_t total = sizeof(*this) + filter_bytes_ + queue_bytes_ + staged_.payload.capacity();
  total += (slots_.size() + spare_.size()) * (sizeof(Slot) + kSlotOverhead);
  total += slots_.bucket_count() * sizeof(void *);
  total += known_.size() * kSetEntryBytes + known_.bucket_count() * sizeof(void *);
  total += held_.size() * kHeldBytes;
  total += alarm_bytes_ + alarm_place_.size() * kSetEntryBytes;
  // A snapshot of 1,000,000 bytes with 4 owners counts as 250,000 here. use_count() is at least 1,
  // as this subscriber is an owner.
  if (snapshot_) total += snapshot_->bytes() / static_cast<std::size_t>(snapshot_.use_count());
  return total;
}

void Subscriber::stopped(std::uint64_t run_id) {
  forget_all();
  OutMessage stop;
  stop.type = events::kStopped;
  stop.own_run = true;
  stop.run_id = run_id;
  push_fixed(std::move(stop));
  needs_snapshot_ = true;
}

void Subscriber::offer_clear(const Change &c) {
  // A clear ends every variable: the changes still pending are of variables
  // that are gone, and every change after it is new.
  const std::uint32_t dropped = static_cast<std::uint32_t>(pending_count_);
  // Only the version rule ends here. sending_snapshot_ stays, so front() still sends the rest of
  // the snapshot before the clear.
  snapshot_rule_ = false;
  drop_snapshot();
  slots_.clear();
  spare_.clear();
  head_ = tail_ = nullptr;
  held_.clear();
  pending_count_ = 0;
  known_.clear();
  // A clear that replaces a waiting one counts it too: with 2 skipped so far, c.skipped 1 and 3
  // changes dropped, the total is 2 + 1 + 1 + 3 = 7.
  clear_skipped_ = clear_pending_ ? clear_skipped_ + 1 + c.skipped + dropped : c.skipped + dropped;
  clear_ = c;
  clear_pending_ = true;
}

void Subscriber::offer(Change &c, std::int64_t now_ns, bool take) {
  if (needs_snapshot_) return;  // the snapshot to come holds it
  if (c.kind == VAR_CHANGE_CLEAR) {
    offer_clear(c);
    return;
  }
  if (snapshot_rule_) {
    const Snapshot::Entry *entry = snapshot_->find(c.id);
    // With the entry at version 7, a change at version 7 or below is left out and one at 8 goes
    // on.
    if (entry != nullptr && c.version <= entry->version) return;  // the snapshot holds it
  }
  if (!filter_.all && !filter_.matches(c.name)) {
    // Renamed away from the patterns: told once, so it can drop the variable
    // (known to it, or in the part of the snapshot still to be sent).
    if (c.kind != VAR_CHANGE_DEFINE) return;
    if (known_.erase(c.id) == 0 && !unsent_match(c.id)) return;
  } else if (!filter_.all) {
    known_.insert(c.id);
  }
  Slot &slot = slot_of(c.id);
  merge(slot, c, take);
  // Judged after the merge, since a value merged into a pending definition must go out as a
  // definition, at once.
  const std::int64_t due = due_time(slot, now_ns);
  if (due <= now_ns) {
    if (slot.held) unhold(slot);
    // The head has no prev, so a slot is in the list if it has a prev or is the head. Moving it to
    // the tail keeps the seq order, as its change is now the newest.
    if (slot.prev != nullptr || head_ == &slot) unlink(slot);
    link_tail(slot);
  } else {
    // A waiting value can be called back: with 10 sent and a deadband of 1, 12 is queued, but 10.5
    // arriving before it went out takes the slot off the list.
    if (slot.prev != nullptr || head_ == &slot) unlink(slot);
    hold(slot, due);
  }
}

// With take, c holds other contents after the swap, so offer() reads only the slot from then on.
void Subscriber::merge(Slot &slot, Change &c, bool take) {
  if (!slot.pending) {
    slot.skipped = c.skipped;
    if (take) {
      std::swap(slot.change, c);  // c keeps the old strings, for their capacity
    } else {
      slot.change = c;
    }
    slot.pending = true;
    ++pending_count_;
    return;
  }
  // The replaced change counts as one: 2 skipped so far and c.skipped 1 give 2 + 1 + 1 = 4.
  slot.skipped += 1 + c.skipped;
  if (c.kind == VAR_CHANGE_DEFINE || slot.change.kind != VAR_CHANGE_DEFINE) {
    slot.change = c;
    return;
  }
  // A value after a pending definition: the definition still goes out,
  // with the latest value.
  slot.change.seq = c.seq;
  slot.change.version = c.version;
  slot.change.time_ns = c.time_ns;
  slot.change.value = c.value;
}

std::int64_t Subscriber::due_time(const Slot &slot, std::int64_t now_ns) const {
  const Change &c = slot.change;
  if (filter_.deadband <= 0 && filter_.interval_ms <= 0) return now_ns;
  // Definitions and first values are not held back: there is nothing sent to compare them with, or
  // the subscriber must learn of them.
  if (c.kind != VAR_CHANGE_VALUE || !slot.has_sent) return now_ns;
  std::int64_t due = now_ns;
  if (filter_.interval_ms > 0) {
    // Widened to 64 bits before multiplying: a day is 86,400,000 ms, or 8.64e13 ns, too much for
    // 32 bits. With an interval of 200 ms and a value sent at 5.0 s, the next is due at 5.2 s.
    const std::int64_t next = slot.last_sent_ns + std::int64_t{filter_.interval_ms} * 1'000'000;
    if (next > due) due = next;
  }
  // The monitor rule: a number goes out when it differs from the last one
  // sent by more than the deadband; a type change and a text always do.
  double number = 0;
  // With 10 last sent and a deadband of 0.5, 10.5 is held and 10.6 goes out.
  if (filter_.deadband > 0 && slot.numeric && c.type == slot.last_type &&
      (c.type == VAR_TYPE_INT || c.type == VAR_TYPE_DOUBLE) && parse_number(c.value, number) &&
      std::fabs(number - slot.last_number) <= filter_.deadband) {
    // Held until a value beyond the band replaces it, or, when asked for,
    // until the variable has been quiet for kSettleNs.
    if (!filter_.final_after_quiet) return kNever;
    // Counted from this change, so each further one within the band starts the wait again. The
    // later of this and the interval's end wins.
    const std::int64_t settle = now_ns + kSettleNs;
    if (settle > due) due = settle;
  }
  return due;
}

void Subscriber::link_tail(Slot &slot) {
  slot.next = nullptr;
  slot.prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = &slot;
  } else {
    head_ = &slot;
  }
  tail_ = &slot;
}

// The slot must be in the list: for one that is not, both null links would empty head_ and tail_.
void Subscriber::unlink(Slot &slot) {
  if (slot.prev != nullptr) {
    slot.prev->next = slot.next;
  } else {
    head_ = slot.next;
  }
  if (slot.next != nullptr) {
    slot.next->prev = slot.prev;
  } else {
    tail_ = slot.prev;
  }
  slot.prev = slot.next = nullptr;
}

void Subscriber::hold(Slot &slot, std::int64_t due_ns) {
  // The set is keyed by due time and id, so the old entry must go before due_ns is overwritten.
  if (slot.held) held_.erase({slot.due_ns, slot.change.id});
  slot.held = true;
  slot.due_ns = due_ns;
  held_.insert({due_ns, slot.change.id});
}

void Subscriber::unhold(Slot &slot) {
  held_.erase({slot.due_ns, slot.change.id});
  slot.held = false;
}

void Subscriber::release_due(std::int64_t now_ns) {
  // held_ is sorted by due time, so the loop stops at the first one still to wait. Entries at
  // kNever sort last.
  while (!held_.empty() && held_.begin()->first <= now_ns) {
    Slot &slot = slot_of(held_.begin()->second);
    unhold(slot);
    link_tail(slot);
  }
}

// Counts the value as sent when it is batched, not when pop() is called.
void Subscriber::note_sent(Slot &slot, std::int64_t now_ns) {
  slot.pending = false;
  --pending_count_;
  if (filter_.deadband > 0 || filter_.interval_ms > 0) {
    slot.has_sent = true;
    slot.last_sent_ns = now_ns;
    slot.last_type = slot.change.type;
    slot.numeric = (slot.change.type == VAR_TYPE_INT || slot.change.type == VAR_TYPE_DOUBLE) &&
                   parse_number(slot.change.value, slot.last_number);
  }
}

bool Subscriber::build_batch(std::int64_t now_ns) {
  if (!clear_pending_ && head_ == nullptr) return false;
  staged_.type = events::kEvents;
  staged_.has_payload = true;
  staged_.payload.clear();
  staged_.records = 0;
  // The clear goes first: offer_clear() dropped the changes before it, so those in the list came
  // later.
  if (clear_pending_) {
    events::append_record(staged_.payload, view(clear_, clear_skipped_));
    ++staged_.records;
    clear_pending_ = false;
    clear_skipped_ = 0;
  }
  while (head_ != nullptr && staged_.payload.size() < events::kBatchBytes) {
    Slot &slot = *head_;
    unlink(slot);
    events::append_record(staged_.payload, view(slot.change, slot.skipped));
    ++staged_.records;
    note_sent(slot, now_ns);
    // Comes last, as the slot may be gone afterwards. Without a deadband or interval it has
    // nothing to remember.
    if (!keeps_sent()) release(slot);
  }
  staged_ready_ = true;
  return true;
}

void Subscriber::offer_alarm(std::string_view name, std::int32_t id, std::string_view record) {
  if (needs_snapshot_ || !filter_.alarms || !filter_.matches(name)) return;
  // The skipped field takes bytes 16 to 19, so a shorter record could not be read or patched
  // below.
  if (record.size() < 20) return;
  const auto found = alarm_place_.find(id);
  if (found != alarm_place_.end()) {
    // Replaces the one waiting, counting it and what it had replaced.
    std::string &waiting = alarms_[found->second - alarms_popped_].second;
    const auto *old = reinterpret_cast<const unsigned char *>(waiting.data());
    const std::uint32_t skipped =
        events::get_le<std::uint32_t>(old + 16) + 1 +
        events::get_le<std::uint32_t>(reinterpret_cast<const unsigned char *>(record.data()) + 16);
    alarm_bytes_ -= waiting.capacity();
    waiting.assign(record.data(), record.size());
    events::put_le(reinterpret_cast<unsigned char *>(waiting.data()) + 16, skipped);
    alarm_bytes_ += waiting.capacity();
    return;
  }
  // Places count from before the popped records, so that popping need not renumber the rest: with
  // 3 popped, place 7 is index 4.
  alarm_place_[id] = alarms_popped_ + alarms_.size();
  alarms_.emplace_back(id, std::string(record));
  alarm_bytes_ += alarms_.back().second.capacity() + sizeof(alarms_.back());
}

bool Subscriber::build_alarm_batch() {
  if (alarms_.empty()) return false;
  staged_.type = events::kAlarms;
  staged_.has_payload = true;
  staged_.payload.clear();
  staged_.records = 0;
  while (!alarms_.empty() && staged_.payload.size() < events::kBatchBytes) {
    auto &[id, record] = alarms_.front();
    staged_.payload += record;
    alarm_bytes_ -= record.capacity() + sizeof(alarms_.front());
    alarm_place_.erase(id);
    // Ends the references id and record, so their uses have to come before it.
    alarms_.pop_front();
    ++alarms_popped_;
  }
  // With no record waiting, alarm_place_ is empty too and no place depends on the count.
  if (alarms_.empty()) alarms_popped_ = 0;
  staged_ready_ = true;
  return true;
}

const OutMessage *Subscriber::front(std::int64_t now_ns) {
  if (!queue_.empty()) return &queue_.front();
  if (staged_ready_) return &staged_;
  // The snapshot first, then "synced" (queued at its end), then changes
  // and alarm records in turns.
  if (sending_snapshot_ && build_snapshot_batch(now_ns)) return &staged_;
  // Picks up the "synced" that build_snapshot_batch() may just have queued.
  if (!queue_.empty()) return &queue_.front();
  if (alarms_turn_ && build_alarm_batch()) {
    alarms_turn_ = false;
    return &staged_;
  }
  if (build_batch(now_ns)) {
    alarms_turn_ = true;
    return &staged_;
  }
  // Reached when no change is waiting, so alarms need not wait for their turn.
  if (build_alarm_batch()) return &staged_;
  return nullptr;
}

// Looks at queue_ first, as front() does, so it removes the message that front() returned. Fixed
// messages are queued only while no batch is staged.
void Subscriber::pop() {
  if (!queue_.empty()) {
    queue_bytes_ -= sizeof(OutMessage) + queue_.front().payload.capacity();
    queue_.pop_front();
  } else {
    staged_ready_ = false;
  }
}

}  // namespace varstore::rpc
