/*
 * Turns the library's changes into the messages for one subscriber, holding at most one pending
 * change per variable however slowly the messages are taken. A subscription begins with restart(),
 * then add_current() for the current variables and end_snapshot(); until that last call offer()
 * ignores changes. Afterwards offer() merges each change into its variable's slot, which is either
 * linked in the list of changes ready to go or held until a due time. front() and pop() hand out
 * the fixed messages in `queue_` first, then batches built from the list. Nothing here takes a
 * lock, so calls must not overlap.
 */
#include "subscriber.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "event_format.h"
#include "varstore/varstore.h"

namespace varstore::rpc {

namespace {

const char *text(const char *s) {
  return s != nullptr ? s : "";
}

// The value as a number, for the deadband; false for text that is not one.
bool parse_number(const std::string &value, double &out) {
  // The whole text must be a finite number: "12 V" stops strtod at the space, "1e999" sets errno,
  // and "inf" parses but is not finite. errno is cleared first because strtod does not reset it on
  // success.
  if (value.empty()) return false;
  errno = 0;
  char *end = nullptr;
  out = std::strtod(value.c_str(), &end);
  return errno == 0 && end != value.c_str() && *end == '\0' && std::isfinite(out);
}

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

}  // namespace

void Change::assign(const var_change &c) {
  seq = c.seq;
  version = c.version;
  time_ns = c.time_ns;
  skipped = c.skipped;
  kind = c.kind;
  id = c.id;
  type = c.type;
  persist = c.persist;
  name.assign(text(c.name));
  value.assign(text(c.value));
  // Only these two kinds carry a description and initial value; for others the strings are
  // cleared, since a reused Change may still hold those of an earlier variable.
  if (c.kind == VAR_CHANGE_DEFINE || c.kind == VAR_CHANGE_CURRENT) {
    desc.assign(text(c.desc));
    initval.assign(text(c.initval));
  } else {
    desc.clear();
    initval.clear();
  }
}

// The list pointers refer to entries of `slots_`, so they must be reset whenever it is cleared.
void Subscriber::forget_all() {
  queue_.clear();
  staged_ready_ = false;
  slots_.clear();
  head_ = tail_ = nullptr;
  held_.clear();
  pending_count_ = 0;
  known_.clear();
  clear_pending_ = false;
  clear_skipped_ = 0;
}

void Subscriber::restart() {
  forget_all();
  OutMessage subscribed;
  subscribed.type = events::kSubscribed;
  subscribed.payload.resize(4);
  events::put_le(reinterpret_cast<unsigned char *>(subscribed.payload.data()), token_);
  subscribed.has_payload = true;
  queue_.push_back(std::move(subscribed));
  needs_snapshot_ = true;
}

void Subscriber::add_current(const var_change &c, std::int64_t now_ns) {
  const char *name = text(c.name);
  if (!filter_.matches(name)) return;
  if (!filter_.all) known_.insert(c.id);
  Slot &slot = slots_[c.id];
  slot.in_snapshot = true;
  slot.snapshot_version = c.version;
  // The size is tested before the record is added, so a batch may pass kBatchBytes by part of one
  // record, and a record larger than the limit still goes out.
  if (queue_.empty() || queue_.back().type != events::kEvents ||
      queue_.back().payload.size() >= events::kBatchBytes) {
    OutMessage batch;
    batch.type = events::kEvents;
    batch.has_payload = true;
    queue_.push_back(std::move(batch));
  }
  events::RecordView r;
  r.seq = c.seq;
  r.time_ns = c.time_ns;
  r.id = c.id;
  r.kind = events::kKindCurrent;
  r.type = static_cast<std::uint8_t>(c.type);
  r.persist = static_cast<std::uint8_t>(c.persist != 0);
  r.name = name;
  r.value = text(c.value);
  r.desc = text(c.desc);
  r.initval = text(c.initval);
  events::append_record(queue_.back().payload, r);
  // The snapshot's value counts as sent, so the deadband and the interval apply from the first
  // change after it.
  if (filter_.deadband > 0 || filter_.interval_ms > 0) {
    slot.has_sent = true;
    slot.numeric = (c.type == VAR_TYPE_INT || c.type == VAR_TYPE_DOUBLE) &&
                   parse_number(std::string(r.value), slot.last_number);
    slot.last_sent_ns = now_ns;
  }
}

void Subscriber::end_snapshot(std::uint64_t seq) {
  OutMessage synced;
  synced.type = events::kSynced;
  synced.payload.resize(8);
  events::put_le(reinterpret_cast<unsigned char *>(synced.payload.data()), seq);
  synced.has_payload = true;
  queue_.push_back(std::move(synced));
  needs_snapshot_ = false;
}

void Subscriber::stopped() {
  forget_all();
  OutMessage stop;
  stop.type = events::kStopped;
  queue_.push_back(std::move(stop));
  // Makes offer() ignore changes until another snapshot has ended.
  needs_snapshot_ = true;
}

void Subscriber::offer_clear(const Change &c) {
  // A clear ends every variable: the changes still pending are of variables
  // that are gone, and every change after it is new.
  const std::uint32_t dropped = static_cast<std::uint32_t>(pending_count_);
  slots_.clear();
  head_ = tail_ = nullptr;
  held_.clear();
  pending_count_ = 0;
  known_.clear();
  // An unsent clear is itself counted as skipped by the next one. With 3 changes pending the first
  // clear gives 3; a second one, with 2 more pending and nothing skipped by the library, gives 3 +
  // 1 + 0 + 2 = 6.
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
  if (!filter_.all && !filter_.matches(c.name)) {
    // Renamed away from the patterns: told once, so it can drop the variable.
    if (c.kind != VAR_CHANGE_DEFINE || known_.erase(c.id) == 0) return;
  } else if (!filter_.all) {
    known_.insert(c.id);
  }
  Slot &slot = slots_[c.id];
  if (slot.in_snapshot) {
    if (c.version <= slot.snapshot_version) return;  // the snapshot already holds it
    slot.in_snapshot = false;
  }
  merge(slot, c, take);
  const std::int64_t due = due_time(slot, now_ns);
  if (due <= now_ns) {
    if (slot.held) unhold(slot);
    // The first slot in the list has no `prev`, so it takes the comparison with `head_` to tell it
    // from an unlinked one. A slot already linked moves to the tail, as its merged change is now
    // the newest.
    if (slot.prev != nullptr || head_ == &slot) unlink(slot);
    link_tail(slot);
  } else {
    if (slot.prev != nullptr || head_ == &slot) unlink(slot);
    hold(slot, due);
  }
}

// With `take`, the caller's change may come back holding the slot's old contents, so it must not
// be used afterwards. A slot already pending copies instead.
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
  // The change being replaced counts as one more skipped: a pending change with 0 skipped,
  // followed by one that reports 2, gives 3.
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
  if (c.kind != VAR_CHANGE_VALUE || !slot.has_sent) return now_ns;
  std::int64_t due = now_ns;
  if (filter_.interval_ms > 0) {
    // Widened before multiplying, since 3000 ms is already 3,000,000,000 ns, more than 32 signed
    // bits hold.
    const std::int64_t next = slot.last_sent_ns + std::int64_t{filter_.interval_ms} * 1'000'000;
    if (next > due) due = next;
  }
  double number = 0;
  if (filter_.deadband > 0 && slot.numeric &&
      (c.type == VAR_TYPE_INT || c.type == VAR_TYPE_DOUBLE) && parse_number(c.value, number) &&
      std::fabs(number - slot.last_number) < filter_.deadband) {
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
  // The old entry is found by its old due time, so it must go before `due_ns` is overwritten. The
  // id in the key keeps apart variables due at the same moment.
  if (slot.held) held_.erase({slot.due_ns, slot.change.id});
  slot.held = true;
  slot.due_ns = due_ns;
  held_.insert({due_ns, slot.change.id});
}

void Subscriber::unhold(Slot &slot) {
  held_.erase({slot.due_ns, slot.change.id});
  slot.held = false;
}

// Held changes are sorted by due time, so the loop can stop at the first one not yet due. front()
// does not call this: a held change goes out only after it has been moved to the list here.
void Subscriber::release_due(std::int64_t now_ns) {
  while (!held_.empty() && held_.begin()->first <= now_ns) {
    Slot &slot = slots_[held_.begin()->second];
    unhold(slot);
    link_tail(slot);
  }
}

void Subscriber::note_sent(Slot &slot, std::int64_t now_ns) {
  slot.pending = false;
  --pending_count_;
  if (filter_.deadband > 0 || filter_.interval_ms > 0) {
    slot.has_sent = true;
    slot.last_sent_ns = now_ns;
    // `last_number` has meaning only while `numeric` is true; after a value that is not a number,
    // the deadband is not applied to the next one.
    slot.numeric = (slot.change.type == VAR_TYPE_INT || slot.change.type == VAR_TYPE_DOUBLE) &&
                   parse_number(slot.change.value, slot.last_number);
  }
}

bool Subscriber::build_batch(std::int64_t now_ns) {
  if (!clear_pending_ && head_ == nullptr) return false;
  staged_.type = events::kEvents;
  staged_.has_payload = true;
  staged_.payload.clear();
  // The clear goes first because offer_clear() emptied the list, so whatever is linked now came
  // after it.
  if (clear_pending_) {
    events::append_record(staged_.payload, view(clear_, clear_skipped_));
    clear_pending_ = false;
    clear_skipped_ = 0;
  }
  while (head_ != nullptr && staged_.payload.size() < events::kBatchBytes) {
    Slot &slot = *head_;
    unlink(slot);
    events::append_record(staged_.payload, view(slot.change, slot.skipped));
    note_sent(slot, now_ns);
  }
  staged_ready_ = true;
  return true;
}

const OutMessage *Subscriber::front(std::int64_t now_ns) {
  if (!queue_.empty()) return &queue_.front();
  // A batch once built is kept until pop(), so repeated calls return the same message and later
  // changes wait for the next batch.
  if (staged_ready_ || build_batch(now_ns)) return &staged_;
  return nullptr;
}

// Drops what front() returned only if nothing was queued in between: a message added to `queue_`
// while the staged batch was being sent would be removed in its place.
void Subscriber::pop() {
  if (!queue_.empty()) {
    queue_.pop_front();
  } else {
    staged_ready_ = false;
  }
}

}  // namespace varstore::rpc
