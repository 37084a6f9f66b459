// Every alarm of the host: the definitions by variable name, each alarm's
// state and recent history, and the binding of names to the variables'
// ids.  The change stream's thread hands it the drained changes and its
// ticks (take_changes, tick) and takes the records of the transitions to
// send; the procedures act on it from their own threads.  One mutex keeps
// it; the stream's thread takes it once per batch of changes, and a change
// of a variable without an alarm costs a look into a table by id.
//
// Every transition and every operator's action goes to the journal (keep);
// the procedures wait for the journal before they answer, the stream's
// thread never does.
#ifndef VARSTORE_VARD_ALARM_BOOK_H
#define VARSTORE_VARD_ALARM_BOOK_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alarm_lines.h"
#include "varstore/companion.h"

namespace varstore::vard::alarms {

// Where the book's lines go to be kept on disk.
class AlarmJournal {
 public:
  virtual ~AlarmJournal() = default;
  // A line to append soon (a definition, a removal, a history entry).
  virtual void keep(std::string line) = 0;
  // An alarm's whole state: only the latest per alarm needs to be written.
  virtual void keep_state(const std::string &name, std::string line) = 0;
  // Waits until every line handed so far is on disk; false with the reason.
  virtual bool flush(std::string &error) = 0;
};

// Receives one record for the stream: the variable's name and the bytes.
using EmitFn = void (*)(void *ctx, const char *name, const void *record, int size);

// An alarm as listed.
struct AlarmView {
  std::string name;
  std::int32_t id = 0;  // 0: no variable of that name now
  Definition definition;
  Runtime state;
};

// Active alarms by state and severity, for /metrics.
struct AlarmFigures {
  std::uint64_t defined = 0;
  std::uint64_t shelved = 0;
  std::uint64_t out_of_service = 0;
  // [state][severity], AlarmState and Severity as indices.
  std::uint64_t by_state[4][5] = {};
};

// How many transitions each alarm's history keeps.
inline constexpr std::size_t kHistoryKept = 32;
// The longest shelve.
inline constexpr std::int64_t kMaxShelveSeconds = 30LL * 24 * 3600;

class AlarmBook {
 public:
  explicit AlarmBook(AlarmJournal *journal) : journal_(journal) {}

  // At the start, before the stream runs: what the files held.
  void restore(const std::string &name, const Definition &d, const Runtime &r,
               std::deque<HistoryEntry> history);

  // Called (from any thread, never under the book's lock) when records wait
  // in the outbox for the next tick.
  void on_outbox(void (*ring)(void *), void *ctx) {
    ring_ = ring;
    ring_ctx_ = ctx;
  }

  // The stream's thread.
  void take_changes(const var_change *changes, int count, std::int64_t now_ns, EmitFn emit,
                    void *ctx);
  void tick(std::int64_t now_ns, EmitFn emit, void *ctx);
  // Each bound alarm's current state, flagged current.
  void current(EmitFn emit, void *ctx);

  // The procedures.  Each returns a result code with a reason for anything
  // but VAR_OK; the change is made and journaled (not yet on disk: flush).
  // set: the variable's id, type and value as the caller read them.
  int set(const std::string &name, const Definition &d, std::int32_t id, std::string_view value,
          std::string_view user, std::string_view comment, std::int64_t now_ns,
          std::string &message);
  int remove(const std::string &name, std::string_view user, std::string_view comment,
             std::int64_t now_ns, std::string &message);
  int acknowledge(const std::string &name, std::string_view user, std::string_view comment,
                  std::int64_t now_ns, std::string &message);
  int shelve(const std::string &name, std::int64_t seconds, std::string_view user,
             std::string_view comment, std::int64_t now_ns, std::string &message);
  int unshelve(const std::string &name, std::string_view user, std::string_view comment,
               std::int64_t now_ns, std::string &message);
  int set_out_of_service(const std::string &name, bool out, std::string_view user,
                         std::string_view comment, std::int64_t now_ns, std::string &message);

  // Sorted by name; `alarms_only`: those active or unacknowledged, shelved
  // or out of service.
  std::vector<AlarmView> list(bool alarms_only) const;
  bool history(const std::string &name, std::vector<HistoryEntry> &out) const;
  AlarmFigures figures() const;
  std::size_t size() const;

 private:
  struct Alarm {
    std::string name;
    Definition definition;
    Runtime state;
    std::int32_t id = 0;
    std::int32_t index = 0;  // its place in alarms_
    std::deque<HistoryEntry> history;
    std::int64_t queued_ns = INT64_MAX;  // its entry in the timers
  };
  struct Out {
    std::string name;
    std::string record;
  };

  Alarm *find(const std::string &name);
  const Alarm *find(const std::string &name) const;
  Alarm *bound(std::int32_t id);
  void bind(std::int32_t id, const std::string &name);
  void unbind(Alarm &a);
  void schedule(std::int32_t index, Alarm &a);
  void value_change(Alarm *a, const var_change &c, std::int64_t now_ns, EmitFn emit, void *ctx);
  // A transition: its record (to emit, or to the outbox when emit is
  // nullptr), its history entry and state line.
  void transition(Alarm &a, Cause cause, std::uint64_t seq, std::int64_t now_ns,
                  std::string_view user, std::string_view comment, EmitFn emit, void *ctx);
  void record_of(const Alarm &a, Cause cause, std::uint64_t seq, std::int64_t time_ns,
                 std::uint8_t flags, std::string_view user, std::string_view comment,
                 std::string &out) const;
  void ring();
  int operate(const std::string &name, std::int64_t now_ns, std::string &message,
              std::string_view user, std::string_view comment, Cause cause,
              bool (*act)(Alarm &, std::int64_t, void *), void *arg);

  AlarmJournal *journal_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Alarm>> alarms_;  // nullptr: a free place
  std::unordered_map<std::string, std::int32_t> by_name_;
  std::vector<std::int32_t> by_id_;                             // index + 1, 0: none
  std::unordered_map<std::int32_t, std::int32_t> by_large_id_;  // ids past kIdTable
  std::priority_queue<std::pair<std::int64_t, std::int32_t>,
                      std::vector<std::pair<std::int64_t, std::int32_t>>, std::greater<>>
      timers_;
  std::vector<Out> outbox_;
  std::uint64_t last_seq_ = 0;
  std::string scratch_;
  void (*ring_)(void *) = nullptr;
  void *ring_ctx_ = nullptr;
};

}  // namespace varstore::vard::alarms

#endif
