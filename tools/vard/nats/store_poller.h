// A change source that reads the in-process store at a steady pace and
// reports what differs from its previous reading.
//
// Writes between two readings coalesce into the last one, which is all the
// bridge publishes anyway.  It holds one copy of each variable's last value,
// so its memory follows the number of variables, never the write rate.
// It reads values through handles of the variables it has listed, and lists
// the definitions again when their count changes and otherwise every second
// or twenty times as long as a listing takes (renames; a variable that is
// no longer listed is reported gone).  Between
// two readings it waits at least twenty times as long as a reading took, so
// that the store's writers share the cells with it for at most a twentieth of
// the time.  Handles last until the next var_load: the poller must not run
// across a var_load (vard loads only before the bridge starts).
#ifndef VARSTORE_NATS_STORE_POLLER_H
#define VARSTORE_NATS_STORE_POLLER_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "change_source.h"
#include "varstore/varstore.h"

namespace varstore::vard::nats {

class StorePoller final : public ChangeSource {
 public:
  bool ready() override;
  std::vector<VariableState> snapshot() override;
  VariableState read_now(const std::string &name) override;
  void wait_changes(std::chrono::milliseconds wait, const ChangeSink &sink) override;
  void interrupt() override;

 private:
  struct Listed {
    std::string name;
    ipvar *handle;
    int type = -1;  // -1: not read yet
    std::string value;
  };
  // The callers hold read_lock_.
  void list_variables(const ChangeSink &sink);
  void scan(const ChangeSink &sink);
  VariableState state(const Listed &l, int type, const char *value);

  std::mutex read_lock_;  // one reading at a time, so sequence numbers follow reading order
  uint64_t next_seq_ = 1;
  std::vector<Listed> listed_;
  std::chrono::steady_clock::time_point listed_at_{};
  std::chrono::steady_clock::duration last_scan_{};     // reading the values
  std::chrono::steady_clock::duration last_listing_{};  // listing the definitions
  bool scanned_ = false;

  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

}  // namespace varstore::vard::nats

#endif
