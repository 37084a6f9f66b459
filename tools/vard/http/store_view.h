// The variables as the web face shows them.  vard keeps a copy of its own
// store's definitions, fed by one subscription of its own change stream
// (the snapshot, then every change), so that a list or a scrape costs no
// remote call; values are read in this process by id when a route answers,
// so that a write is seen at once.  The same subscription feeds the event
// streams that ask for every variable without a filter (the page's): each
// event is put into JSON once and handed to every such stream, which costs
// far less than a subscription and an encoding per browser.
#ifndef VARSTORE_HTTP_STORE_VIEW_H
#define VARSTORE_HTTP_STORE_VIEW_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varstore/client.h"

namespace varstore::vard::http {

struct VariableRow {
  std::int32_t id = 0;
  std::int32_t type = 0;  // VAR_TYPE_*
  bool persist = false;
  std::string name;
  std::string desc;
  std::string initval;
  std::string value;
  std::uint64_t seq = 0;     // of its last change (0: none in this run)
  std::int64_t time_ns = 0;  // of its last change
  // Its "current" event in JSON, made when a stream first joins after a
  // change and shared by every stream that joins until the next one.
  std::shared_ptr<const std::string> current;
};

// One event of the shared feed, ready to send: its kind word, its JSON, and
// the seq a client may resume from (value and define events; else 0).  The
// JSON is shared by every stream that sends it.
struct FeedMessage {
  const char *kind = "";
  std::shared_ptr<const std::string> data;
  std::uint64_t id = 0;
  std::uint32_t skipped = 0;  // values conflation left out before this one
};

// What one stream of the shared feed has not sent yet: first the snapshot it
// joined with (shared by the streams that joined since the last change, and
// handed out in parts), then the events since.  A stream that falls more
// than its limit behind is cut loose (`overflowed`): it tells its client to
// resynchronise and joins again, so its memory stays bounded.
class FeedQueue {
 public:
  // Waits at most timeout_ms for messages and moves them into *out; false
  // once the queue overflowed (it then holds nothing).
  bool take(std::vector<FeedMessage> *out, int timeout_ms);

 private:
  friend class StoreView;
  // Appends a burst of messages that cost `bytes` in all; past `slack`
  // beyond its snapshot the queue overflows (false: it did now).  Under
  // the view's lock.
  bool push(const std::vector<FeedMessage> &messages, std::size_t bytes, std::size_t slack);

  std::mutex lock_;
  std::condition_variable ready_;
  std::shared_ptr<const std::vector<FeedMessage>> snapshot_;
  std::size_t snapshot_at_ = 0;  // the next of snapshot_ to hand out
  std::vector<FeedMessage> pending_;
  std::size_t bytes_ = 0;
  std::size_t limit_ = 0;  // its snapshot's bytes
  bool overflowed_ = false;
};

class StoreView {
 public:
  // Subscribes to the events endpoint the environment names (vard puts its
  // --events-endpoint there); the copy follows the store from then on.
  StoreView();
  ~StoreView();
  StoreView(const StoreView &) = delete;
  StoreView &operator=(const StoreView &) = delete;

  // Calls visit with every definition, ascending by id, while the copy is
  // held still (visit must be quick and must not call back into the view).
  // A copy that is still taking its snapshot, or that holds fewer or more
  // variables than the store, is waited for a while first: a list taken
  // just after a create shows it.  False with *error when no synced copy
  // can be had.
  bool visit(const std::function<void(const VariableRow &)> &visit, std::string *error);
  // A stream of every change: first the current state of every variable
  // (as "current" events closed by "synced"), then each event as the copy
  // takes it.  nullptr with *error when the copy cannot follow the store.
  std::shared_ptr<FeedQueue> join(std::string *error);
  void leave(const std::shared_ptr<FeedQueue> &queue);

  // Every variable, ascending by id, with its current value.
  std::optional<std::vector<VariableRow>> list(std::string *error);
  // One variable by name; nullopt when there is none.
  static std::optional<VariableRow> find(const std::string &name);
  // Fills the value and type of a row whose definition is known; false when
  // the variable is gone.
  static bool read_value(VariableRow &row);

 private:
  void follow();
  void take(const varc_event &event);
  // Both under lock_: publish puts an event's message into the burst,
  // publish_burst hands the burst to every stream (one lock of each queue
  // per burst, not per event).
  void publish(const varc_event &event);
  void publish_burst();

  varc_subscription *sub_ = nullptr;
  std::string open_error_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::int32_t, VariableRow> rows_;       // guarded by lock_
  bool synced_ = false;                            // guarded by lock_
  std::string trouble_;                            // guarded by lock_
  std::uint64_t run_id_ = 0;                       // guarded by lock_
  std::uint64_t seq_ = 0;                          // guarded by lock_: where the copy stands
  std::vector<std::shared_ptr<FeedQueue>> feeds_;  // guarded by lock_
  // The snapshot of the last join, for the joins until the next event.
  std::shared_ptr<const std::vector<FeedMessage>> last_snapshot_;  // guarded by lock_
  std::size_t last_snapshot_bytes_ = 0;                            // guarded by lock_
  std::vector<FeedMessage> burst_;                                 // guarded by lock_
  bool trim_due_ = false;        // guarded by lock_: a queue overflowed since the last trim
  std::size_t burst_bytes_ = 0;  // guarded by lock_
  std::thread thread_;
};

}  // namespace varstore::vard::http

#endif
