// A change source that reads the in-process store at a steady pace and
// reports what differs from its previous reading.
//
// It reads values through handles of the variables it has listed, and lists
// the definitions again when their count changes and at least every second
// (for renames), so that a reading costs one handle read per variable.
// Handles last until the next var_load: the poller must not run across a
// var_load (vard loads only before the bridge starts).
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
#include "varstore/varstore.h"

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
  struct Listed {
    std::string name;
    ipvar *handle;
  };
  // Reads every variable; the caller holds read_lock_.
  std::vector<VariableState> read_all();
  void list_variables();

  std::vector<Listed> listed_;
  std::chrono::steady_clock::time_point listed_at_{};

  std::mutex read_lock_;  // one reading at a time, so sequence numbers follow reading order
  uint64_t next_seq_ = 1;
  std::unordered_map<std::string, Seen> seen_;

  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

}  // namespace vard::nats
