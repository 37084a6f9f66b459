// A change source that reads the in-process store at a steady pace and
// reports what differs from its previous reading.
//
// Writes between two readings coalesce into the last one, which is all the
// bridge publishes anyway.  It holds one copy of each variable's last value,
// so its memory follows the number of variables, never the write rate.  The
// store's writers never wait for it beyond the short locks of the library's
// own read functions.
#pragma once

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "change_source.hpp"

namespace vard::nats {

class StorePoller final : public ChangeSource {
 public:
  std::vector<VariableState> snapshot() override;
  VariableState read_now(const std::string &name) override;
  void wait_changes(std::chrono::milliseconds wait, const ChangeSink &sink) override;
  void interrupt() override;

 private:
  struct Seen {
    int type;
    std::string value;
  };
  // Reads every variable; the caller holds read_lock_.
  std::vector<VariableState> read_all();

  std::mutex read_lock_;  // one reading at a time, so sequence numbers follow reading order
  uint64_t next_seq_ = 1;
  std::unordered_map<std::string, Seen> seen_;

  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

}  // namespace vard::nats
