// The value cell: one variable's definition and current value.
#ifndef VARSTORE_STORE_CELL_H
#define VARSTORE_STORE_CELL_H

#include <atomic>
#include <cstdint>

#include "store/cell_shared.h"
#include "store/shared_view.h"
#include "varstore/companion.h"
#include "varstore/varstore.h"

// A value as a drain copies it under the value lock.  A number is made text
// only after the lock is left (finish_value): formatting costs more than the
// copy, and every writer of every cell waits while the lock is held.
struct HeldValue {
  int32_t type = VAR_TYPE_STRING;  // VAR_TYPE_STRING: the text is in place already
  int32_t int_value = 0;
  double real_value = 0.0;
};

// Writes a held number's text into buf (VAR_TEXT_SIZE bytes); leaves buf
// alone when the value was a text, copied at the time.
void finish_value(const HeldValue &held, char *buf);

// One change as a cell hands it over: the record and the texts it points to.
struct ChangeRecord {
  var_change change;
  char name[VAR_NAME_SIZE + 1];
  char value[VAR_TEXT_SIZE];
  char desc[VAR_DESC_SIZE + 1];
  char initval[VAR_TEXT_SIZE + 1];
  HeldValue held;  // finish_value(held, value) once the value lock is left
};

// One cell's state as the journal keeps it: the whole definition as the
// variable file holds it (persisted value in initval) after a change of the
// definition, else the value's text.
struct JournalEntry {
  bool definition;
  int32_t id;
  var_info info;  // definition only
  char value[VAR_TEXT_SIZE];
  // From a drain: the value before it is text, for value or info.initval
  // (finish_value once the value lock is left).
  HeldValue held;
  // The text the held value belongs in.
  char *value_text() { return definition ? info.initval : value; }
};

// A variable has no declared type: each write decides the type of the value
// from what is written.  Value operations run under the value lock that all
// cells of a registry share, so each is atomic with respect to every other;
// type, lock, unlock, islock and text take no lock, nor do geti and getd of
// a cell with a slot in the shared view: they read the slot under its
// sequence lock (taking the value lock only when a write keeps it busy).
class alignas(64) cpvar final : public ipvar {
 public:
  explicit cpvar(CellShared &shared);
  cpvar(const cpvar &) = delete;
  cpvar &operator=(const cpvar &) = delete;
  ~cpvar();

  int32_t type() override;
  void lock() override;
  void unlock() override;
  bool islock() override;
  int32_t seti(int32_t value) override;
  int32_t setd(double value) override;
  int32_t sets(const char *text) override;
  int32_t wait(int32_t expected) override;
  int32_t geti() override;
  double getd() override;
  char *text() override;
  int32_t gets(char *buf) override;

  // The cell's own definition.  Only the registry writes it, under the
  // registry lock and, once the cell is live, the value lock too; it calls
  // definition_changed() after each write.  The id never changes once the
  // cell is entered.
  var_info &info() { return info_; }
  const var_info &info() const { return info_; }
  void definition_changed();

  // Change stream.  went_live() is called once the registry has entered the
  // cell (registry lock held): from then on its changes are recorded, the
  // first being its definition.
  void went_live();
  // Hands the pending change over as number seq (drain lock and value lock
  // held; the caller finishes out's value after leaving the value lock).
  void hand_over(uint64_t seq, ChangeRecord *out);
  // The current state as a snapshot entry (drain lock held).
  void current_state(ChangeRecord *out);

  // Journal: the pending state (journal drain lock and value lock held; the
  // caller finishes out's value after leaving the value lock); clears the
  // mark.
  void journal_state(JournalEntry *out);
  // The lines a drain reads, loaded ahead of taking the value lock.
  void prefetch_for_drain() const {
    __builtin_prefetch(this);
    __builtin_prefetch(&info_);
    __builtin_prefetch(&info_.id);
  }

  // Saves.  The record the variable file keeps of this cell: the definition
  // as it stood when the save took its snapshot (the copy kept by
  // keep_definition_for_save, else the current one), a persisted value
  // synced into initval; the current definition's initval is synced too
  // when it is the one written.  Takes the value lock.
  void file_record(var_info *out);
  // Keeps the definition as it is for the save in progress, before the
  // registry changes it (registry lock held); the next file_record uses the
  // copy and drops it.  False without memory.
  bool keep_definition_for_save();
  void drop_kept_definition();

  // The shared view.  The registry gives a live cell its slot and takes it
  // back before the cell goes (registry lock held); from then on the cell
  // publishes every value and name into it under the value lock.
  void attach_view(char *slot);
  char *detach_view();

 private:
  friend class ChangeLog;
  enum : uint8_t { kPendingValue = 1, kPendingDefinition = 2 };

  void mark_dirty_if_persisted();
  // Notes a change for the stream and the journal; value lock held.
  void record(uint8_t what) {
    // One byte says which logs watch (each log sets its bit under the
    // value lock, with its own flag): no look into the logs themselves.
    const uint8_t watching = shared_->recording.load(std::memory_order_relaxed);
    if (watching == 0 || !has(kLive)) return;
    if (watching & ChangeLog::bit(ChangeLog::kStream)) {
      ++version_;
      if (what & kPendingValue) ++unsent_;
      changed_ns_ = shared_->changes.clock_ns();
      shared_->changes.mark(this, pending_[ChangeLog::kStream], what);
    }
    // The journal keeps what the variable file keeps.
    if ((watching & ChangeLog::bit(ChangeLog::kJournal)) &&
        ((what & kPendingDefinition) != 0 || has(kPersist)))
      shared_->journal.mark(this, pending_[ChangeLog::kJournal], what);
  }
  // Copies the value into the view's slot, when the cell has one; value lock held.
  void publish_value() {
    if (char *slot = view_.load(std::memory_order_relaxed)) publish_value_into(slot);
  }
  void publish_value_into(char *slot) {
    switch (type_.load(std::memory_order_relaxed)) {
      case VAR_TYPE_INT:
        view_publish_int(slot, int_value_);
        break;
      case VAR_TYPE_DOUBLE:
        view_publish_real(slot, real_value_);
        break;
      default:
        view_publish_text(slot, text_);
        break;
    }
  }
  void fill(ChangeRecord *out, int32_t kind);
  // Copies the value as held, a text into buf at once.
  void hold_value(HeldValue *held, char *buf) const;

  // The flags, read without a lock.
  enum : uint8_t { kLocked = 1, kLive = 2, kPersist = 4 };
  bool has(uint8_t flag) const { return (flags_.load(std::memory_order_relaxed) & flag) != 0; }
  void set_flag(uint8_t flag, bool on) {
    if (on) {
      flags_.fetch_or(flag, std::memory_order_relaxed);
    } else {
      flags_.fetch_and(static_cast<uint8_t>(~flag), std::memory_order_relaxed);
    }
  }

  // Everything a value operation reads or writes, and all that a drain
  // writes back, shares the cell's first line with the table pointer of
  // its interface: a write costs at most one miss on the cell, whether its
  // line was evicted or taken by a drain.  With the pointers of a line of
  // their own, a store rotating over more cells than the caches hold
  // wrote at half the speed while the change stream was drained.  Under
  // the value lock but flags_.
  CellShared *const shared_;
  union {
    int32_t int_value_;  // type_ VAR_TYPE_INT
    double real_value_;  // type_ VAR_TYPE_DOUBLE; a text holds neither
  };
  uint64_t version_ = 0;  // changes recorded in this run
  int64_t changed_ns_ = 0;
  cpvar *pending_next_[ChangeLog::kConsumers] = {};  // link on each log's list
  uint32_t unsent_ = 0;                              // values written since the last hand-over
  std::atomic<uint8_t> type_{VAR_TYPE_STRING};
  uint8_t pending_[ChangeLog::kConsumers] = {};  // kinds of change pending per log; 0: none
  std::atomic<uint8_t> flags_{0};
  // The rest: the definition (written seldom), what only drains and saves
  // use, and a text value's characters.
  var_info info_;
  uint64_t last_seq_ = 0;                // read and written by the stream's drain only
  var_info *kept_definition_ = nullptr;  // for the save in progress, under the value lock
  // The cell's slot in the shared view: written under the value lock once
  // the slot holds the cell's state, read by geti and getd without it.
  std::atomic<char *> view_{nullptr};
  char text_[VAR_TEXT_SIZE];
};

#endif
