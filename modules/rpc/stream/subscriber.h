// One subscriber's share of the change stream: what it asked for, what it
// still has to be sent and in which order.
//
// The messages of a subscription, in order: "subscribed", the snapshot
// ("events" holding VAR_CHANGE_CURRENT records), "synced" with the seq the
// snapshot stands at, then "events" with the changes.  Pending changes are
// kept per variable (at most one each: a later change replaces an earlier
// one and counts it as skipped), in seq order, so memory is bounded by the
// variables watched, never by the write rate.  A value that the interval
// holds back waits, apart from that order, until the interval is over; one
// within the deadband of the last value sent waits for a value beyond it
// (or, when the subscriber asked for the final value after quiet, until the
// variable has stayed unchanged for kSettleNs).
//
// A subscriber that asked for alarms also gets the host evaluator's records
// ("alarms" messages) after "synced": at most one waiting per variable (a
// later one replaces it and counts it in its skipped field), sent in turns
// with the changes so that neither waits behind the other.
#ifndef VARSTORE_RPC_SUBSCRIBER_H
#define VARSTORE_RPC_SUBSCRIBER_H

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/event_format.h"
#include "stream/change.h"
#include "stream/snapshot.h"
#include "stream/subscription_filter.h"
#include "varstore/companion.h"

namespace varstore::rpc {

// One message for the subscriber, without the run id (but for "stopped",
// which carries the run that stopped whenever it goes out).
struct OutMessage {
  std::string_view type;
  std::string payload;
  bool has_payload = false;
  std::uint32_t records = 0;  // in an "events" payload
  bool own_run = false;
  std::uint64_t run_id = 0;
};

class Subscriber {
 public:
  // With the flag for it, a value held back by the deadband goes out once
  // its variable has stayed unchanged for this long.
  static constexpr std::int64_t kSettleNs = 100'000'000;
  // The due time of a value that only a later value can release.
  static constexpr std::int64_t kNever = INT64_MAX;

  Subscriber(std::uint32_t token, SubscriptionFilter filter);

  std::uint32_t token() const { return token_; }

  // Starts the stream afresh: forgets everything queued, queues
  // "subscribed"; a snapshot must follow.
  void restart();
  bool needs_snapshot() const { return needs_snapshot_; }
  // Takes the snapshot (finished) that its stream goes on from: its records
  // that match the filter go out first, then "synced" with its seq.
  void begin_snapshot(std::shared_ptr<const Snapshot> snapshot);
  // Every change pending when the snapshot was taken has been offered since:
  // the rule that leaves out what the snapshot holds has done its work.
  void snapshot_drained();
  // The store stopped: forgets everything and queues "stopped"; a fresh
  // "subscribed" and snapshot follow when a store is fed again.
  void stopped(std::uint64_t run_id);

  // Takes one drained change.  With `take`, the change's strings may be
  // swapped out of c (the publisher's last subscriber saves a copy).
  void offer(Change &c, std::int64_t now_ns, bool take);
  void offer(const Change &c, std::int64_t now_ns) {
    Change copy(c);
    offer(copy, now_ns, true);
  }
  // Takes one of the evaluator's records, of variable `name` (id: the
  // record's, for conflation).
  bool wants_alarms() const { return filter_.alarms; }
  void offer_alarm(std::string_view name, std::int32_t id, std::string_view record);

  // Moves the held-back values that are due into the send order.
  void release_due(std::int64_t now_ns);
  bool has_held() const { return !held_.empty(); }

  // The next message to send (built from the pending changes when the queue
  // of fixed messages is empty), or nullptr; pop() once it went out.
  const OutMessage *front(std::int64_t now_ns);
  void pop();

  // Variables with a change waiting (held back or not), for tests and stats.
  std::size_t pending() const { return pending_count_; }
  // What the subscriber holds, in bytes: an estimate of its allocations,
  // with its share of a snapshot that others hold too.  Not what its sink
  // holds.
  std::size_t bytes() const;

 private:
  struct Slot;
  // A slot's state but for its change, so that a reused slot is made fresh
  // without touching the change's texts (whose capacity it keeps).
  struct SlotState {
    std::uint32_t skipped = 0;
    bool pending = false;
    bool held = false;
    std::int64_t due_ns = 0;
    Slot *prev = nullptr;  // send order, while pending and not held
    Slot *next = nullptr;
    bool has_sent = false;  // the subscriber holds a value of this variable
    bool numeric = false;
    std::int32_t last_type = 0;
    double last_number = 0;
    std::int64_t last_sent_ns = 0;
  };
  struct Slot : SlotState {
    Change change;
  };
  using Slots = std::unordered_map<std::int32_t, Slot>;

  // Whether a sent variable's slot must stay (a deadband or an interval).
  bool keeps_sent() const { return filter_.deadband > 0 || filter_.interval_ms > 0; }
  Slot &slot_of(std::int32_t id);
  void release(Slot &slot);
  void note_current(const events::RecordView &r, std::int64_t now_ns);
  bool build_snapshot_batch(std::int64_t now_ns);
  void drop_snapshot();
  void push_fixed(OutMessage message);
  // True when the snapshot still to be sent holds variable id under a name
  // that the filter matches.
  bool unsent_match(std::int32_t id) const;
  void forget_all();
  void offer_clear(const Change &c);
  void merge(Slot &slot, Change &c, bool take);
  std::int64_t due_time(const Slot &slot, std::int64_t now_ns) const;
  void link_tail(Slot &slot);
  void unlink(Slot &slot);
  void hold(Slot &slot, std::int64_t due_ns);
  void unhold(Slot &slot);
  void note_sent(Slot &slot, std::int64_t now_ns);
  bool build_batch(std::int64_t now_ns);
  bool build_alarm_batch();

  std::uint32_t token_;
  SubscriptionFilter filter_;
  bool needs_snapshot_ = true;

  std::deque<OutMessage> queue_;  // fixed messages: subscribed, snapshot, synced, stopped
  OutMessage staged_;             // a batch built from pending changes
  bool staged_ready_ = false;

  std::size_t queue_bytes_ = 0;  // payloads in queue_
  std::size_t filter_bytes_ = 0;

  // The snapshot being sent (from cursor_), and while its rule holds.
  std::shared_ptr<const Snapshot> snapshot_;
  std::size_t cursor_ = 0;
  bool sending_snapshot_ = false;
  bool snapshot_rule_ = false;

  Slots slots_;
  // Slots of sent changes kept for reuse, so that steady traffic allocates
  // nothing (at most kSpareSlots).
  std::vector<Slots::node_type> spare_;
  Slot *head_ = nullptr;
  Slot *tail_ = nullptr;
  std::set<std::pair<std::int64_t, std::int32_t>> held_;
  std::size_t pending_count_ = 0;
  // Variables this subscriber was told of, when it filters: a rename away
  // from its patterns is still sent, so it can drop the variable.
  std::unordered_set<std::int32_t> known_;
  bool clear_pending_ = false;
  // Alarm records waiting, in order, and where each variable's is.
  std::deque<std::pair<std::int32_t, std::string>> alarms_;
  std::unordered_map<std::int32_t, std::size_t> alarm_place_;
  std::size_t alarms_popped_ = 0;  // places before alarms_'s front
  std::size_t alarm_bytes_ = 0;
  bool alarms_turn_ = false;
  Change clear_;
  std::uint32_t clear_skipped_ = 0;
};

}  // namespace varstore::rpc

#endif
