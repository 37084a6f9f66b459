/*
 * Turns messages from the store's change stream into variable states that the bridge takes one by
 * one. open subscribes with deliver as the callback; on_message sorts each message by type under
 * lock_, and on_records and on_alarms fill snapshot_ or queue_, which take_snapshot and take
 * empty. Delivered bytes are owed back to the stream: on_message returns what it does not keep,
 * take the rest. Calls into the stream and to wake_ are made with lock_ free.
 */
#include "change_stream.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/alarm_format.h"
#include "common/alarm_json.h"
#include "common/event_format.h"
#include "fleet/names.h"
#include "store_read.h"
#include "stream_entries.h"
#include "varstore/varstore.h"

namespace varstore::vard::nats {

namespace {

// The subscribe request's parameters: token 1, no interval, no deadband,
// the alarm records too; no pattern: every variable.
std::string every_variable() {
  return events::subscribe_parameters(1, 0, 0, alarms::kFlagAlarms);
}

// The record's share of a message, held until take: with a name of 4 and a value of 2 characters
// and the other texts empty, the header size plus 6.
std::size_t record_size(const events::RecordView &r) {
  return events::kRecordHeaderSize + r.name.size() + r.value.size() + r.desc.size() +
         r.initval.size();
}

}  // namespace

ChangeStream::ChangeStream(std::function<void()> wake, int64_t window_bytes)
    : wake_(std::move(wake)), window_bytes_(window_bytes) {}

ChangeStream::~ChangeStream() {
  close();
}

bool ChangeStream::open(std::string *error) {
  close();
  if (!entries_.bound()) {
    entries_ = find_stream_entries();  // bound with the procedures
    if (!entries_.bound()) {
      *error = std::string("the remote-call module (") + VARSTORE_RPC_MODULE +
               ") serves no change stream in process";
      return false;
    }
  }
  {
    // Reset before subscribing, because messages can arrive before entries_.open returns; for the
    // same reason lock_ is free during that call, as a delivery needs it. States the bridge put in
    // front stay queued.
    std::lock_guard guard(lock_);
    run_id_ = 0;
    in_snapshot_ = snapshot_ready_ = lost_ = false;
    snapshot_.clear();
    names_.clear();
    std::erase_if(queue_, [](const Waiting &w) { return w.streamed; });  // the old stream's
    error_.clear();
    unreleased_ = 0;
  }
  const std::string parameters = every_variable();
  const rpc_item request{parameters.data(), static_cast<int>(parameters.size())};
  const rpc_stream_sink sink{&ChangeStream::deliver, this, window_bytes_};
  const int64_t handle = entries_.open(&request, 1, &sink, nullptr);
  int64_t unreleased = 0;
  {
    std::lock_guard guard(lock_);
    if (handle <= 0) {
      *error = "the change stream refused the bridge (" + std::to_string(handle) + ")" +
               (error_.empty() ? "" : ": " + error_);
      return false;
    }
    // Setting handle_ and taking unreleased_ under one lock divides the releases: a message
    // handled earlier left its bytes in unreleased_, a later one sees the handle and releases its
    // own.
    handle_ = handle;
    unreleased = unreleased_;
    unreleased_ = 0;
  }
  if (unreleased > 0) entries_.release(handle, unreleased);
  return true;
}

void ChangeStream::close() {
  int64_t handle = 0;
  {
    std::lock_guard guard(lock_);
    handle = handle_;
    handle_ = 0;
  }
  if (handle > 0) entries_.close(handle);
}

bool ChangeStream::lost() const {
  std::lock_guard guard(lock_);
  return lost_;
}

int ChangeStream::deliver(void *ctx, const char *type, uint64_t run_id, const void *payload,
                          int size) {
  return static_cast<ChangeStream *>(ctx)->on_message(type, run_id,
                                                      static_cast<const char *>(payload), size);
}

int ChangeStream::on_message(const std::string &type, uint64_t run_id, const char *payload,
                             int size) {
  int64_t handle = 0;
  int64_t release = 0;
  {
    std::lock_guard guard(lock_);
    // Bytes held until the bridge takes them: the changes' records only.
    held_now_ = 0;
    if (type == events::kSubscribed) {
      // A new run of the store starts the table afresh.
      run_id_ = run_id;
      in_snapshot_ = true;
      snapshot_ready_ = false;
      snapshot_.clear();
      names_.clear();
      alarm_keys_.clear();
      // States put in front carry 0 bytes, so the sum covers the streamed ones alone, which the
      // next line drops.
      for (const Waiting &w : queue_) release += w.bytes;
      std::erase_if(queue_, [](const Waiting &w) { return w.streamed; });
    } else if (run_id != run_id_) {
      // Of an earlier run: nothing to apply.
    } else if (type == events::kEvents && payload != nullptr) {
      on_records(payload, size);
    } else if (type == alarms::kAlarmsMessage && payload != nullptr) {
      on_alarms(payload, size);
    } else if (type == events::kSynced) {
      in_snapshot_ = false;
      snapshot_ready_ = true;
    } else if (type == events::kStopped) {
      in_snapshot_ = false;  // a fresh "subscribed" follows when a store runs again
    } else if (type == events::kDropped) {
      lost_ = true;
    } else if (type == events::kError) {
      lost_ = true;
      if (payload != nullptr && size > 4) error_.assign(payload + 4, static_cast<size_t>(size - 4));
    }
    // What was not queued with a byte count goes back now, a skipped message whole. Of 500 bytes
    // with change records of 120 and 80, held_now_ is 200 and 300 are released here; take returns
    // the 120 and the 80.
    release += static_cast<int64_t>(size) - held_now_;
    handle = handle_;
    if (handle <= 0) {
      unreleased_ += release;  // open has not returned yet: it hands them back
      release = 0;
    }
  }
  if (release > 0) entries_.release(handle, release);
  if (wake_) wake_();
  return 0;
}

void ChangeStream::on_records(const char *payload, int size) {
  const std::string_view data(payload, static_cast<size_t>(size));
  std::size_t offset = 0;
  events::RecordView r;
  while (events::read_record(data, offset, r)) {
    VariableState v;
    v.name.assign(r.name);
    v.type = r.type;
    v.value.assign(r.value);
    v.time_ns = r.time_ns != 0 ? r.time_ns : now_ns();
    v.seq = next_seq();
    if (r.kind == events::kKindCurrent) {
      if (!in_snapshot_) continue;
      names_[r.id] = v.name;
      snapshot_.push_back(std::move(v));
    } else if (r.kind == events::kKindClear) {
      // The removals carry 0 bytes: one clear record stands for all of them, and its bytes return
      // with the message.
      for (const auto &[id, name] : names_) queue_locked(gone_variable(name, next_seq()), 0);
      names_.clear();
    } else if (r.kind == events::kKindValue || r.kind == events::kKindDefine) {
      // If id 7 was "a" and now comes as "b", the removal of "a" is queued first with 0 bytes,
      // then "b" with the record's bytes, so that the record is counted once.
      auto it = names_.find(r.id);
      if (it != names_.end() && it->second != v.name)
        queue_locked(gone_variable(it->second, next_seq()), 0);  // renamed: the old key goes
      names_[r.id] = v.name;
      queue_locked(std::move(v), static_cast<int64_t>(record_size(r)));
    }
  }
}

void ChangeStream::on_alarms(const char *payload, int size) {
  const std::string_view data(payload, static_cast<size_t>(size));
  std::size_t offset = 0;
  alarms::AlarmRecord r;
  while (alarms::read_record(data, offset, r)) {
    VariableState v;
    v.name = fleet::kAlarmKeyPrefix + std::string(r.name);
    v.type = VAR_TYPE_STRING;
    v.time_ns = r.time_ns != 0 ? r.time_ns : now_ns();
    v.seq = next_seq();
    v.removed = r.cause == alarms::Cause::kRemoved;
    // The replace handler substitutes a character for bytes that are not UTF-8, where the default
    // one would throw out of the stream's callback. A removal keeps an empty value.
    if (!v.removed)
      v.value = alarms::alarm_state_json(r).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
    alarm_keys_.insert(v.name);
    // Its bytes go back to the stream at once: alarm records are few, and
    // the stream keeps one per variable while the bridge is behind.
    queue_locked(std::move(v), 0);
  }
}

void ChangeStream::queue_locked(VariableState &&state, int64_t bytes) {
  held_now_ += bytes;
  queue_.push_back({std::move(state), bytes, Clock::now(), true});
}

std::optional<std::vector<VariableState>> ChangeStream::take_snapshot() {
  std::lock_guard guard(lock_);
  // No value means incomplete or already taken; an empty vector is a complete snapshot without
  // variables.
  if (!snapshot_ready_) return std::nullopt;
  snapshot_ready_ = false;
  std::vector<VariableState> out = std::move(snapshot_);
  snapshot_.clear();
  snapshot_.shrink_to_fit();
  return out;
}

std::optional<VariableState> ChangeStream::take() {
  std::optional<VariableState> out;
  int64_t bytes = 0, handle = 0;
  {
    std::lock_guard guard(lock_);
    if (queue_.empty()) return std::nullopt;
    out = std::move(queue_.front().state);
    bytes = queue_.front().bytes;
    queue_.pop_front();
    // Read under the same lock as the entry, so the bytes go to the handle held at that moment,
    // even if close or open runs before the release below.
    handle = handle_;
  }
  if (bytes > 0 && handle > 0) entries_.release(handle, bytes);
  return out;
}

void ChangeStream::put_front(VariableState &&state) {
  std::lock_guard guard(lock_);
  // With 0 bytes it takes nothing from the window, and with streamed false it survives a new
  // subscription.
  queue_.push_front({std::move(state), 0, Clock::now(), false});
}

std::vector<std::string> ChangeStream::alarm_keys_unseen(
    const std::vector<std::string> &keys) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const std::string &key : keys) {
    if (!alarm_keys_.contains(key)) out.push_back(key);
  }
  return out;
}

std::size_t ChangeStream::size() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

ChangeStream::Clock::duration ChangeStream::oldest_age() const {
  std::lock_guard guard(lock_);
  if (queue_.empty()) return Clock::duration::zero();
  Clock::time_point oldest = queue_.front().since;
  // put_front can leave the youngest state at the front, so the whole queue is searched: with 1 s
  // at the front and 9 s behind it, the answer is 9 s.
  for (const Waiting &w : queue_) oldest = std::min(oldest, w.since);
  return Clock::now() - oldest;
}

}  // namespace varstore::vard::nats
