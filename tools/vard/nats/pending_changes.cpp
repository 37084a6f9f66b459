/*
 * Holds the waiting values in entries_ and the turn of their names in order_. The two may
 * disagree: an urgent put or drop_if_same can leave a name in order_ with no entry behind it, and
 * take and oldest_age pass over such names. Public methods take lock_; insert_locked relies on
 * that.
 */
#include "pending_changes.h"

namespace varstore::vard::nats {

void PendingChanges::insert_locked(VariableState &&change, bool urgent) {
  auto it = entries_.find(change.name);
  if (it != entries_.end()) {
    // With 9 waiting, an incoming 7 is discarded, while 9 or 10 replaces the state; since stays as
    // it was. This is how restore loses to a newer value.
    if (change.seq >= it->second.state.seq) it->second.state = std::move(change);
    if (urgent) order_.push_front(it->first);  // the later copy in order_ is skipped by take
    return;
  }
  const std::string name = change.name;
  entries_.emplace(name, Entry{std::move(change), Clock::now()});
  if (urgent)
    order_.push_front(name);
  else
    order_.push_back(name);
}

void PendingChanges::put(VariableState &&change, bool urgent) {
  std::lock_guard guard(lock_);
  insert_locked(std::move(change), urgent);
}

void PendingChanges::restore(VariableState &&change) {
  std::lock_guard guard(lock_);
  insert_locked(std::move(change), false);
}

void PendingChanges::drop_if_same(const VariableState &state) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(state.name);
  if (it == entries_.end()) return;
  const VariableState &waiting = it->second.state;
  // A waiting removal is kept whatever its value, as it still has to be sent.
  if (!waiting.removed && waiting.type == state.type && waiting.value == state.value)
    entries_.erase(it);  // its place in order_ is skipped by take
}

std::optional<VariableState> PendingChanges::take() {
  std::lock_guard guard(lock_);
  while (!order_.empty()) {
    std::string name = std::move(order_.front());
    order_.pop_front();
    auto it = entries_.find(name);
    if (it == entries_.end()) continue;  // a duplicate place left by an urgent put
    VariableState state = std::move(it->second.state);
    entries_.erase(it);
    return state;
  }
  return std::nullopt;
}

std::size_t PendingChanges::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

PendingChanges::Clock::duration PendingChanges::oldest_age() const {
  std::lock_guard guard(lock_);
  for (const auto &name : order_) {
    auto it = entries_.find(name);
    if (it != entries_.end()) return Clock::now() - it->second.since;
  }
  return Clock::duration::zero();
}

}  // namespace varstore::vard::nats
