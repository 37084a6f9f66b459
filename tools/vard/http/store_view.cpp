#include "store_view.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "event_json.h"
#include "platform/pages.h"
#include "varstore/varstore.h"

namespace varstore::vard::http {

namespace {

constexpr int kWaitMs = 200;  // how often the follower looks at `stopping_`
// How long a list waits for the copy to take its snapshot or to catch up
// with a change just made: generous, a snapshot of 100,000 variables under a
// sanitizer takes a while.
constexpr auto kCatchUp = std::chrono::seconds(5);

// Stops at the first NUL or at size, so a text that fills its array without a terminator is not
// read past the end.
std::string field(const char *text, std::size_t size) {
  return {text, strnlen(text, size)};
}

// A stream may fall this far behind the copy (beyond its snapshot) before it
// is cut loose: 64 MiB for all streams together, shared out among those
// open, from 256 KiB up to 16 MiB each.  What a stream holds counts each
// message's place in its queue besides its text, so that many streams of
// small events are held to the same bound.
constexpr std::size_t kStreamsBudget = 64u << 20;
constexpr std::size_t kLeastSlack = 256u << 10;
constexpr std::size_t kFeedSlack = 16u << 20;
// Messages of a snapshot handed to a stream at a time.
constexpr std::size_t kSnapshotPart = 1000;

// Cuts to N - 1 bytes and terminates: with N = 4, "abcde" becomes "abc".
template <std::size_t N>
void copy_text(char (&to)[N], const std::string &from) {
  const std::size_t n = std::min(from.size(), N - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

FeedMessage message_of(const varc_event &e) {
  std::string text;
  append_event_json(text, e);
  return {varc_event_word(e.kind), std::make_shared<const std::string>(std::move(text)),
          event_resume_id(e), e.skipped};
}

int store_count() {
  const int count = get_var_list(nullptr);
  return count > 0 ? count : 0;
}

}  // namespace

StoreView::StoreView() {
  // On failure no thread is started; join and visit later take a thread_ that is not joinable as
  // the sign to answer with open_error_.
  if (varc_subscribe(nullptr, nullptr, &sub_) != VAR_OK) {
    open_error_ = std::string("the change stream is not available: ") + varc_open_error();
    return;
  }
  thread_ = std::thread([this] { follow(); });
}

StoreView::~StoreView() {
  stopping_.store(true);
  // The thread must end before the subscription is dropped, since follow may be waiting inside
  // varc_next_event; the kWaitMs timeout there lets it notice stopping_.
  if (thread_.joinable()) thread_.join();
  varc_unsubscribe(sub_);
}

void StoreView::follow() {
  varc_event event{};
  while (!stopping_.load()) {
    const int rc = varc_next_event(sub_, &event, kWaitMs);
    if (rc == VAR_OK) {
      std::lock_guard guard(lock_);
      // Take whatever else is here under the same lock: a burst of changes
      // costs one lock and one wake-up.
      int taken = 0;
      do {
        take(event);
      } while (++taken < 4096 && varc_next_event(sub_, &event, 0) == VAR_OK);
      publish_burst();
      trouble_.clear();
    } else {
      std::lock_guard guard(lock_);
      if (trim_due_) {
        // Quiet after streams were cut loose: what they held goes back to
        // the system, not only to the allocator.
        varstore::platform::give_back_free_memory();
        trim_due_ = false;
      }
      trouble_ = rc == VAR_ERR_PARAM ? "the change stream refused vard's own subscription"
                                     : varc_subscription_error(sub_);
      if (rc == VAR_ERR_PARAM) break;
    }
    changed_.notify_all();
  }
}

bool FeedQueue::push(const std::vector<FeedMessage> &messages, std::size_t bytes,
                     std::size_t slack) {
  std::lock_guard guard(lock_);
  if (overflowed_) return true;
  bytes_ += bytes;
  if (bytes_ > limit_ + slack) {
    overflowed_ = true;
    snapshot_.reset();
    pending_.clear();
    pending_.shrink_to_fit();
    ready_.notify_all();
    return false;
  }
  const bool was_empty = pending_.empty();
  pending_.insert(pending_.end(), messages.begin(), messages.end());
  if (was_empty) ready_.notify_all();
  return true;
}

bool FeedQueue::take(std::vector<FeedMessage> *out, int timeout_ms) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                  [this] { return overflowed_ || snapshot_ || !pending_.empty(); });
  if (overflowed_) return false;
  if (snapshot_) {
    const std::size_t end = std::min(snapshot_->size(), snapshot_at_ + kSnapshotPart);
    out->assign(snapshot_->begin() + static_cast<std::ptrdiff_t>(snapshot_at_),
                snapshot_->begin() + static_cast<std::ptrdiff_t>(end));
    snapshot_at_ = end;
    if (snapshot_at_ == snapshot_->size()) snapshot_.reset();
    return true;
  }
  out->swap(pending_);
  pending_.clear();
  bytes_ = 0;
  return true;
}

void StoreView::publish(const varc_event &e) {
  // With no stream joined, no JSON is made.
  if (feeds_.empty()) return;
  burst_.push_back(message_of(e));
  burst_bytes_ += burst_.back().data->size();
}

void StoreView::publish_burst() {
  const std::size_t slack =
      std::clamp(kStreamsBudget / std::max<std::size_t>(1, feeds_.size()), kLeastSlack, kFeedSlack);
  const std::size_t cost = burst_bytes_ + burst_.size() * sizeof(FeedMessage);
  for (const auto &feed : feeds_) trim_due_ = !feed->push(burst_, cost, slack) || trim_due_;
  burst_.clear();
  burst_bytes_ = 0;
}

std::shared_ptr<FeedQueue> StoreView::join(std::string *error) {
  if (!thread_.joinable()) {
    *error = open_error_;
    return nullptr;
  }
  auto queue = std::make_shared<FeedQueue>();
  std::lock_guard guard(lock_);
  if (last_snapshot_) {
    // Nothing changed since the last join: the same snapshot serves.
    queue->snapshot_ = last_snapshot_;
    queue->limit_ = last_snapshot_bytes_;
    feeds_.push_back(queue);
    return queue;
  }
  // The rows the copy holds, then (under the same lock) every later event:
  // nothing missed, nothing twice.  While the copy is still taking its own
  // snapshot, the rest of it and its "synced" come through the feed.
  std::vector<FeedMessage> snapshot;
  snapshot.reserve(rows_.size() + 1);
  std::size_t bytes = 0;
  varc_event e{};
  for (auto &[id, row] : rows_) {
    if (row.current) {
      snapshot.push_back({"current", row.current, 0, 0});
      bytes += row.current->size();
      continue;
    }
    e.kind = VARC_EVENT_CURRENT;
    e.seq = row.seq;
    e.run_id = run_id_;
    e.time_ns = row.time_ns;
    e.id = row.id;
    e.type = row.type;
    e.persist = row.persist ? 1 : 0;
    copy_text(e.name, row.name);
    copy_text(e.value, row.value);
    copy_text(e.desc, row.desc);
    copy_text(e.initval, row.initval);
    snapshot.push_back(message_of(e));
    row.current = snapshot.back().data;
    bytes += row.current->size();
  }
  if (synced_) {
    e = varc_event{};
    e.kind = VARC_EVENT_SYNCED;
    e.seq = seq_;
    e.run_id = run_id_;
    snapshot.push_back(message_of(e));
  }
  last_snapshot_ = std::make_shared<const std::vector<FeedMessage>>(std::move(snapshot));
  last_snapshot_bytes_ = bytes;
  queue->snapshot_ = last_snapshot_;
  queue->limit_ = bytes;
  feeds_.push_back(queue);
  return queue;
}

void StoreView::leave(const std::shared_ptr<FeedQueue> &queue) {
  std::lock_guard guard(lock_);
  std::erase(feeds_, queue);
}

void StoreView::take(const varc_event &e) {
  last_snapshot_.reset();  // it no longer stands for the copy
  publish(e);
  if (e.run_id != 0) run_id_ = e.run_id;
  if (e.kind == VARC_EVENT_VALUE || e.kind == VARC_EVENT_DEFINE || e.kind == VARC_EVENT_CLEAR ||
      e.kind == VARC_EVENT_SYNCED) {
    seq_ = e.seq;
  }
  switch (e.kind) {
    case VARC_EVENT_CURRENT:
    case VARC_EVENT_DEFINE: {
      VariableRow &row = rows_[e.id];
      row.id = e.id;
      row.type = e.type;
      row.persist = e.persist != 0;
      row.name = field(e.name, sizeof(e.name));
      row.desc = field(e.desc, sizeof(e.desc));
      row.initval = field(e.initval, sizeof(e.initval));
      row.value = field(e.value, sizeof(e.value));
      row.seq = e.seq;
      row.time_ns = e.time_ns;
      row.current.reset();
      break;
    }
    case VARC_EVENT_VALUE: {
      const auto it = rows_.find(e.id);
      if (it == rows_.end()) break;
      it->second.type = e.type;
      it->second.value = field(e.value, sizeof(e.value));
      it->second.seq = e.seq;
      it->second.time_ns = e.time_ns;
      it->second.current.reset();
      break;
    }
    case VARC_EVENT_CLEAR:
    case VARC_EVENT_STOPPED:
      rows_.clear();
      break;
    case VARC_EVENT_RESYNC:
      rows_.clear();
      synced_ = false;
      break;
    case VARC_EVENT_SYNCED:
      synced_ = true;
      break;
    default:
      break;
  }
}

bool StoreView::visit(const std::function<void(const VariableRow &)> &visit, std::string *error) {
  if (!thread_.joinable()) {
    *error = open_error_;
    return false;
  }
  std::unique_lock guard(lock_);
  const auto caught_up = [this] {
    return synced_ && static_cast<int>(rows_.size()) == store_count();
  };
  // When the time runs out, a synced copy is used even if its size still differs from the store's;
  // only an unsynced one fails.
  if (!changed_.wait_for(guard, kCatchUp, caught_up) && !synced_) {
    *error = trouble_.empty() ? "vard's copy of the store is still taking its snapshot" : trouble_;
    return false;
  }
  for (const auto &[id, row] : rows_) visit(row);
  return true;
}

std::optional<std::vector<VariableRow>> StoreView::list(std::string *error) {
  std::vector<VariableRow> rows;
  // The rows are copied under the lock and their values read after it is released, so the follower
  // can go on. Variables that vanish in between are left out.
  if (!visit([&rows](const VariableRow &row) { rows.push_back(row); }, error)) return std::nullopt;
  std::erase_if(rows, [](VariableRow &row) { return !read_value(row); });
  return rows;
}

bool StoreView::read_value(VariableRow &row) {
  char buf[VAR_TEXT_SIZE] = {};
  if (getd_var(row.id, buf) != VAR_OK) return false;
  row.value = field(buf, sizeof(buf));
  // Handles stay valid until the next load, and vard loads only at start.
  ipvar *handle = get_ipvar(row.id);
  row.type = handle != nullptr ? ipvar_type(handle) : VAR_TYPE_STRING;
  return true;
}

std::optional<VariableRow> StoreView::find(const std::string &name) {
  // A name this long leaves no room for its terminator in VAR_NAME_SIZE bytes, so the store is not
  // asked.
  if (name.empty() || name.size() >= VAR_NAME_SIZE) return std::nullopt;
  const int id = get_var_id(name.c_str());
  var_info info{};
  if (id <= 0 || get_var_info(id, &info) != VAR_OK) return std::nullopt;
  VariableRow row;
  row.id = id;
  row.persist = info.persist != 0;
  row.name = field(info.name, sizeof(info.name));
  row.desc = field(info.desc, sizeof(info.desc));
  row.initval = field(info.initval, sizeof(info.initval));
  if (!read_value(row)) return std::nullopt;
  return row;
}

}  // namespace varstore::vard::http
