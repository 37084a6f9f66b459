// The latest unsent value of each changed variable, oldest change first.
//
// A variable that changes again while it waits keeps its place and its
// first-change time (for the age of the oldest unsent change) and takes the
// newer value: at most one entry per variable, whatever the write rate.  Of
// two values of one variable the one with the larger sequence number wins,
// so a value read earlier never replaces one read later.  Thread-safe.
#ifndef VARSTORE_NATS_PENDING_CHANGES_H
#define VARSTORE_NATS_PENDING_CHANGES_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "change_source.h"

namespace varstore::vard::nats {

class PendingChanges {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds or replaces the variable's waiting value (unless it holds a newer
  // one).  `urgent` puts it ahead of the others (a remote set waits on it).
  void put(VariableState &&change, bool urgent = false);
  // Puts back a value whose publish failed, unless a newer one waits.
  void restore(VariableState &&change);
  // Forgets the variable's waiting value when it is `state`'s (same value,
  // same type): the bucket holds it already.
  void drop_if_same(const VariableState &state);
  // The oldest waiting value, taken out; nullopt when none waits.
  std::optional<VariableState> take();

  std::size_t size() const;
  // How long the oldest waiting value has waited (zero when none waits).
  Clock::duration oldest_age() const;

 private:
  struct Entry {
    VariableState state;
    Clock::time_point since;
  };
  void insert_locked(VariableState &&change, bool urgent);

  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // names in order of their first waiting change
};

}  // namespace varstore::vard::nats

#endif
