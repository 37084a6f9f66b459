// The stream engine's share of the host's evaluator (rpc_stream_evaluate):
// the drained batch handed over as var_change views, the ticks, and the
// records it emits routed to the subscribers that asked for them.
#include <time.h>

#include "stream/stream_engine.h"

namespace varstore::rpc {

namespace {

constexpr std::int64_t kTickNs = 10'000'000;
constexpr int kMaxRecord = 4096;
constexpr int kMinRecord = 20;

std::int64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

var_change view_of(const Change &c) {
  var_change v{};
  v.seq = c.seq;
  v.time_ns = c.time_ns;
  v.version = c.version;
  v.skipped = c.skipped;
  v.kind = c.kind;
  v.id = c.id;
  v.type = c.type;
  v.persist = c.persist;
  v.name = c.name.c_str();
  v.value = c.value.c_str();
  v.desc = c.desc.c_str();
  v.initval = c.initval.c_str();
  return v;
}

}  // namespace

void StreamEngine::set_evaluator(const rpc_stream_evaluator *evaluator) {
  const auto lock = lock_from_outside();
  // The records the one before still queued go out with a last tick.
  if (evaluator_.tick != nullptr) {
    evaluator_.tick(evaluator_.ctx, realtime_ns(), &StreamEngine::emit_alarm, this);
  }
  evaluator_ = evaluator != nullptr ? *evaluator : rpc_stream_evaluator{};
  evaluator_fresh_ = true;
  evaluator_rang_ = false;
  next_tick_ns_ = 0;
  if (feed_ != nullptr && wants_changes() && !watching_) {
    feed_->watch(1);
    watching_ = true;
  } else if (feed_ != nullptr && !wants_changes() && watching_) {
    feed_->watch(0);
    watching_ = false;
  }
  wake_.ring();
}

void StreamEngine::emit_alarm(void *ctx, std::int32_t id, const char *name, const void *record,
                              int size) {
  auto *self = static_cast<StreamEngine *>(ctx);
  if (name == nullptr || record == nullptr || size < kMinRecord || size > kMaxRecord) return;
  const std::string_view bytes(static_cast<const char *>(record), static_cast<std::size_t>(size));
  if (self->emit_to_ != 0) {
    const auto found = self->subs_.find(self->emit_to_);
    if (found != self->subs_.end()) found->second.state->offer_alarm(name, id, bytes);
    return;
  }
  for (auto &[handle, sub] : self->subs_) {
    if (sub.state->wants_alarms()) sub.state->offer_alarm(name, id, bytes);
  }
}

void StreamEngine::evaluate_batch(std::int64_t) {
  views_.resize(batch_size_);
  for (std::size_t i = 0; i < batch_size_; ++i) views_[i] = view_of(batch_[i]);
  evaluator_.changes(evaluator_.ctx, views_.data(), static_cast<int>(batch_size_), realtime_ns(),
                     &StreamEngine::emit_alarm, this);
}

void StreamEngine::collect_evaluated(void *ctx, const var_change *change) {
  auto &into = *static_cast<std::vector<Change> *>(ctx);
  into.emplace_back().assign(*change);
}

void StreamEngine::evaluator_snapshot() {
  evaluator_fresh_ = false;
  if (evaluator_.changes == nullptr || feed_ == nullptr) return;
  // The changes still pending come through the next drain with a newer
  // version: the evaluator takes them in order after this.
  current_.clear();
  feed_->snapshot(&StreamEngine::collect_evaluated, &current_);
  views_.resize(current_.size());
  for (std::size_t i = 0; i < current_.size(); ++i) views_[i] = view_of(current_[i]);
  evaluator_.changes(evaluator_.ctx, views_.data(), static_cast<int>(views_.size()), realtime_ns(),
                     &StreamEngine::emit_alarm, this);
  current_.clear();
  current_.shrink_to_fit();
}

void StreamEngine::evaluator_tick(std::int64_t now_ns) {
  evaluator_rang_ = false;
  next_tick_ns_ = now_ns + kTickNs;
  evaluator_.tick(evaluator_.ctx, realtime_ns(), &StreamEngine::emit_alarm, this);
}

}  // namespace varstore::rpc
