// Where the bridge learns of the store's changes.
//
// A source hands over the current state of every variable (snapshot) and,
// after it, each variable that changed or went away.  Sequence numbers come
// from one counter per source: a value read later always carries a larger
// number, whether it came from a snapshot, a change or read_now, so that the
// bridge can keep the newest of two values of one variable.
#ifndef VARSTORE_NATS_CHANGE_SOURCE_H
#define VARSTORE_NATS_CHANGE_SOURCE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varstore::vard::nats {

struct VariableState {
  std::string name;
  int type = 0;         // VAR_TYPE_*
  std::string value;    // the library's own text of the value
  int64_t time_ns = 0;  // when the change was seen, ns since the epoch
  uint64_t seq = 0;
  bool removed = false;  // the variable is gone
};

using ChangeSink = std::function<void(VariableState &&)>;

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // False while the source cannot tell the store's state yet (the first
  // snapshot of a stream is still coming); the bridge compares only after.
  virtual bool ready() { return true; }
  // Every variable as it is now.
  virtual std::vector<VariableState> snapshot() = 0;
  // One variable as it is now (removed set when there is none).
  virtual VariableState read_now(const std::string &name) = 0;
  // Waits at most `wait` for changes and hands each one to sink.
  virtual void wait_changes(std::chrono::milliseconds wait, const ChangeSink &sink) = 0;
  // Makes a wait_changes that is waiting return at once.
  virtual void interrupt() = 0;
};

}  // namespace varstore::vard::nats

#endif
