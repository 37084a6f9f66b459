/*
 * Turns messages of the change stream into samples for the archiver. open subscribes for the rules
 * that are not off; the stream then calls deliver, which leads through on_message to add_locked,
 * and take hands the samples on. Samples that could not be written return through give_back. One
 * lock_ guards the subscriptions' state and both sample stores, and it is let go before the stream
 * is asked to open, close or release. A lost subscription stays lost until open is called again,
 * so the caller has to watch lost().
 */
#include "archive_feed.h"

#include <algorithm>
#include <atomic>

#include "common/event_format.h"
#include "varstore/companion.h"

namespace varstore::vard::history {

// The stream gets this object's address as its callback context, so the feed holds it by
// unique_ptr: the address stays the same when the vector grows.
struct ArchiveFeed::Subscription {
  ArchiveFeed *feed = nullptr;
  std::size_t rule = 0;
  // Guarded by the feed's lock: the handle once open returned (0: none),
  // bytes delivered before then, and whether the stream let go of it.
  std::int64_t handle = 0;
  // A delivery can come before open has the handle that release needs; such bytes add up here and
  // open releases them in one call.
  std::int64_t unreleased = 0;
  bool lost = true;
  std::string refusal;
};

namespace {

// Builds the first frame of a subscribe request, little-endian: zero at offset 0, the interval at
// 4, the deadband at 8 and the flags at 16.
std::string parameters(const RecordRule &rule) {
  std::string frame(events::kParametersWithFlagsSize, '\0');
  auto *p = reinterpret_cast<unsigned char *>(frame.data());
  events::put_le<std::uint32_t>(p, 0);
  events::put_le<std::int32_t>(p + 4, rule.interval_ms);
  events::put_f64(p + 8, rule.deadband);
  // A value that the deadband held back reaches the archive once its
  // variable is quiet: the last value is never missing.
  events::put_le<std::uint32_t>(p + 16, rule.deadband > 0 ? events::kFlagFinalAfterQuiet : 0);
  return frame;
}

}  // namespace

ArchiveFeed::ArchiveFeed(const RecordRules &rules, std::size_t queue_limit)
    : rules_(rules), limit_(queue_limit > 0 ? queue_limit : 1) {
  for (std::size_t i = 0; i < rules_.rules().size(); ++i) {
    // An off rule gets no subscription but still counts in i, so s->rule stays the index that
    // on_message compares with governing().
    if (rules_.rules()[i].off) continue;
    auto s = std::make_unique<Subscription>();
    s->feed = this;
    s->rule = i;
    subscriptions_.push_back(std::move(s));
  }
}

ArchiveFeed::~ArchiveFeed() {
  bool stopping = false;
  {
    std::lock_guard guard(lock_);
    stopping = stopping_;
  }
  if (stopping || !entries_.bound()) return;
  for (auto &s : subscriptions_) {
    std::int64_t handle = 0;
    {
      std::lock_guard guard(lock_);
      handle = s->handle;
      s->handle = 0;
      s->lost = true;
    }
    // Called without lock_, which on_message takes, so a delivery under way can finish while the
    // handle closes.
    if (handle > 0) entries_.close(handle);
  }
}

// Stops at the first refusal: subscriptions opened before it stay open, and the next call takes up
// just those still marked lost.
bool ArchiveFeed::open(std::string *error) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return true;
  }
  if (!entries_.bound()) {
    entries_ = find_stream_entries();
    if (!entries_.bound()) {
      *error = std::string("the remote-call module (") + VARSTORE_RPC_MODULE +
               ") serves no change stream in process";
      return false;
    }
  }
  for (auto &s : subscriptions_) {
    std::int64_t old = 0;
    {
      std::lock_guard guard(lock_);
      if (!s->lost) continue;
      old = s->handle;
      s->handle = 0;
      s->unreleased = 0;
      s->refusal.clear();
      // Cleared before the stream is called, because on_message may run during that call: it
      // counts unreleased bytes only while lost is false, and a loss it reports meanwhile must
      // survive.
      s->lost = false;
    }
    // An error message marks the subscription lost but leaves its handle in place, so that handle
    // is closed before a new one is asked for.
    if (old > 0) entries_.close(old);
    const RecordRule &rule = rules_.rules()[s->rule];
    std::vector<std::string> frames = {parameters(rule)};
    if (rule.pattern != "*") frames.push_back(rule.pattern);
    std::vector<rpc_item> request;
    // The items point into the strings of frames, so frames must be complete before this loop and
    // outlive the open call.
    for (const std::string &f : frames) request.push_back({f.data(), static_cast<int>(f.size())});
    const rpc_stream_sink sink{&ArchiveFeed::deliver, s.get(), 0};
    const std::int64_t handle =
        entries_.open(request.data(), static_cast<int>(request.size()), &sink, nullptr);
    std::int64_t unreleased = 0;
    {
      std::lock_guard guard(lock_);
      if (handle <= 0) {
        s->lost = true;
        *error = "the change stream refused the archive's subscription for " + rule_text(rule) +
                 " (" + std::to_string(handle) + ")" +
                 (s->refusal.empty() ? "" : ": " + s->refusal);
        return false;
      }
      s->handle = handle;
      unreleased = s->unreleased;
      s->unreleased = 0;
    }
    if (unreleased > 0) entries_.release(handle, unreleased);
  }
  return true;
}

bool ArchiveFeed::lost() const {
  std::lock_guard guard(lock_);
  if (stopping_) return false;
  for (const auto &s : subscriptions_) {
    if (s->lost) return true;
  }
  return false;
}

void ArchiveFeed::store_stopping() {
  std::lock_guard guard(lock_);
  // From now on lost() answers false and a new call of open returns true at once, so a caller that
  // reopens lost subscriptions comes to rest; the destructor then closes no handle.
  stopping_ = true;
}

int ArchiveFeed::deliver(void *ctx, const char *type, std::uint64_t, const void *payload,
                         int size) {
  auto *s = static_cast<Subscription *>(ctx);
  return s->feed->on_message(s->rule, type, static_cast<const char *>(payload), size);
}

int ArchiveFeed::on_message(std::size_t rule, const std::string &type, const char *payload,
                            int size) {
  Subscription *s = nullptr;
  for (auto &each : subscriptions_) {
    if (each->rule == rule) s = each.get();
  }
  std::int64_t handle = 0;
  bool added = false;
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  {
    std::lock_guard guard(lock_);
    if (type == events::kEvents && payload != nullptr) {
      const std::string_view data(payload, static_cast<std::size_t>(size));
      std::size_t offset = 0;
      events::RecordView r;
      while (events::read_record(data, offset, r)) {
        // Patterns may overlap, so one change can arrive on several subscriptions. Only the copy
        // from the governing rule is kept, or the change would be queued more than once.
        if (r.kind == events::kKindClear || rules_.governing(r.name) != rule) continue;
        Sample sample;
        sample.name.assign(r.name);
        sample.type = r.type;
        sample.value.assign(r.value);
        sample.time_ns = r.time_ns;
        sample.skipped = r.skipped;
        sample.current = r.kind == events::kKindCurrent;
        if (sample.current) sample.taken_ns = now_ns;
        add_locked(std::move(sample));
        added = true;
      }
    } else if (type == events::kDropped || type == events::kStopped) {
      // The handle is void: a later open subscribes afresh.
      s->lost = true;
      s->handle = 0;
    } else if (type == events::kError) {
      s->lost = true;
      if (payload != nullptr && size > 4)
        s->refusal.assign(payload + 4, static_cast<std::size_t>(size - 4));
    }
    handle = s->handle;
    // Without a handle nothing can be released yet; open does it once it has one.
    if (handle <= 0 && !s->lost) s->unreleased += size;
    if (added) {
      woken_ = true;
      ready_.notify_one();
    }
  }
  // Handed back at once: the queue, not the stream's window, holds them.
  if (handle > 0 && size > 0) entries_.release(handle, size);
  return 0;
}

// Needs lock_ held. Once anything waits in latest_, new samples go there even if queue_ has room
// again, or they would overtake older ones. With a limit of 2 and values 1, 2, 3, 4 of one
// variable, 1 and 2 are queued, 3 goes to latest_, and 4 replaces it with skipped 0 + 0 + 1 = 1.
void ArchiveFeed::add_locked(Sample &&sample) {
  if (queue_.size() < limit_ && latest_.empty()) {
    queue_.push_back(std::move(sample));
    return;
  }
  // The index stored for a new name is the position that push_back fills next.
  const auto [it, fresh] = latest_index_.try_emplace(sample.name, latest_.size());
  if (fresh) {
    latest_.push_back(std::move(sample));
    return;
  }
  Sample &held = latest_[it->second];
  sample.skipped += held.skipped + 1;
  // A snapshot entry never stands for a change that came before it.
  sample.current = sample.current && held.current;
  held = std::move(sample);
  ++conflated_;
}

std::vector<Sample> ArchiveFeed::take(std::chrono::milliseconds wait, std::size_t most,
                                      std::uint64_t *conflated) {
  std::unique_lock guard(lock_);
  // The flag, not the notification, carries the wake-up, so one sent while nobody waits is not
  // missed. After a timeout the stores are still looked at.
  ready_.wait_for(guard, wait, [this] { return woken_; });
  woken_ = false;
  std::vector<Sample> out;
  const std::size_t from_queue = std::min(most, queue_.size());
  out.reserve(from_queue);
  for (std::size_t i = 0; i < from_queue; ++i) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // The latest values beyond the bound follow once the queue is empty.
  if (queue_.empty() && !latest_.empty() && out.size() < most) {
    const std::size_t n = std::min(most - out.size(), latest_.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(latest_[i]));
    latest_.erase(latest_.begin(), latest_.begin() + static_cast<std::ptrdiff_t>(n));
    // Erasing from the front moves the remaining samples down, so their stored positions are wrong
    // and the index is built anew.
    latest_index_.clear();
    for (std::size_t i = 0; i < latest_.size(); ++i) latest_index_[latest_[i].name] = i;
  }
  // Left set while samples remain, so the next take returns without waiting.
  woken_ = !queue_.empty() || !latest_.empty();
  *conflated = conflated_;
  conflated_ = 0;
  return out;
}

// Empties both stores and adds everything again from oldest to newest, so add_locked applies the
// bound afresh and later values of a variable conflate onto earlier ones. woken_ is not set here,
// so the next take may wait its full time unless something else wakes it.
void ArchiveFeed::give_back(std::vector<Sample> &&samples) {
  std::lock_guard guard(lock_);
  std::deque<Sample> newer;
  newer.swap(queue_);
  std::vector<Sample> beyond;
  beyond.swap(latest_);
  latest_index_.clear();
  for (Sample &s : samples) add_locked(std::move(s));
  for (Sample &s : newer) add_locked(std::move(s));
  for (Sample &s : beyond) add_locked(std::move(s));
}

void ArchiveFeed::wake() {
  std::lock_guard guard(lock_);
  woken_ = true;
  ready_.notify_one();
}

bool ArchiveFeed::full() const {
  std::lock_guard guard(lock_);
  return !latest_.empty();
}

std::size_t ArchiveFeed::waiting() const {
  std::lock_guard guard(lock_);
  return queue_.size() + latest_.size();
}

}  // namespace varstore::vard::history
