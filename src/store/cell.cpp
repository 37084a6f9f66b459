/*
 * Holds one variable's value as an integer, a real or a text, and makes the copies of it that the
 * journal, the change stream and the variable file take. type_ tells which of int_value_,
 * real_value_ and text_ is current; the others may keep older values. A write changes them under
 * the shared value lock, records the change and publishes it to the view slot when one is
 * attached. Number reads try that slot first, without the lock, and fall back to the members under
 * it; text reads take the lock.
 */
#include "store/cell.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/value_text.h"
#include "companion/trace.h"
#include "platform/lock.h"
#include "platform/text.h"

namespace {

// The registry's value lock, held for one value operation.
class ValueLock {
 public:
  // The lock must be re-entrant, since sets() calls setd() while it holds it.
  explicit ValueLock(varstore::platform::LockHandle lock) : lock_(lock) {
    varstore::platform::lock_enter(lock_);
  }
  ~ValueLock() { varstore::platform::lock_leave(lock_); }
  // A copy would leave the lock a second time for one enter.
  ValueLock(const ValueLock &) = delete;
  ValueLock &operator=(const ValueLock &) = delete;

 private:
  varstore::platform::LockHandle lock_;
};

// Writes the value's text into buf (256 bytes): the text as stored, "%d" of
// an integer, "%.8lf" of a real.
void value_text(int32_t type, int32_t i, double d, const char *text, char *buf) {
  switch (type) {
    case VAR_TYPE_STRING:
      varstore::platform::text_copy(buf, text);
      break;
    case VAR_TYPE_INT:
      varstore::platform::format_int(buf, VAR_TEXT_SIZE, i);
      break;
    default:
      varstore::platform::format_real(buf, VAR_TEXT_SIZE, d);
      break;
  }
}

}  // namespace

// The second half of hold_value(), which has already copied a text into buf. Only numbers are
// formatted here, from the copy in held, so no lock is needed.
void finish_value(const HeldValue &held, char *buf) {
  if (held.type != VAR_TYPE_STRING) value_text(held.type, held.int_value, held.real_value, "", buf);
}

// The caller holds the value lock. For a number buf stays untouched and has no usable text until
// finish_value() has run on the same pair.
void cpvar::hold_value(HeldValue *held, char *buf) const {
  held->type = type_.load(std::memory_order_relaxed);
  if (held->type == VAR_TYPE_INT) held->int_value = int_value_;
  if (held->type == VAR_TYPE_DOUBLE) held->real_value = real_value_;
  if (held->type == VAR_TYPE_STRING) varstore::platform::text_copy(buf, text_);
}

cpvar::cpvar(CellShared &shared) : shared_(&shared), real_value_(0.0) {
  // What a write touches must stay in the first line (see the members).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(cpvar, flags_) < 64 && offsetof(cpvar, info_) == 64,
                "a value operation's members fill the cell's first line");
#pragma GCC diagnostic pop
  std::memset(&info_, 0, sizeof info_);
  std::memset(text_, 0, sizeof text_);
}

cpvar::~cpvar() {
  // Still set when a definition was kept but neither file_record() nor drop_kept_definition()
  // followed.
  delete kept_definition_;
}

// To be called once info_ has its new content. The persist flag repeats info_.persist in the
// cell's first line, so that a value write need not read info_ to decide whether the file is
// affected.
void cpvar::definition_changed() {
  set_flag(kPersist, info_.persist != 0);
  ValueLock guard(shared_->value_lock);
  record(kPendingDefinition);
  if (char *slot = view_.load(std::memory_order_relaxed))
    view_publish_name(slot, info_.id, info_.name);
}

void cpvar::attach_view(char *slot) {
  // Held from filling the slot to storing its pointer: a write in between would find no slot to
  // publish to, and the slot would keep the older value.
  ValueLock guard(shared_->value_lock);
  if (slot != nullptr) {
    view_publish_name(slot, info_.id, info_.name);
    publish_value_into(slot);
  }
  // Only a slot that holds the cell's state is read without the lock.
  view_.store(slot, std::memory_order_release);
}

// The lock shuts out writers, but geti() and getd() may still be reading a slot they loaded
// before, so its memory must outlast them.
char *cpvar::detach_view() {
  ValueLock guard(shared_->value_lock);
  return view_.exchange(nullptr, std::memory_order_relaxed);
}

void cpvar::went_live() {
  // No value write can come between setting the flag and recording the definition.
  ValueLock guard(shared_->value_lock);
  set_flag(kLive, true);
  record(kPendingDefinition);
}

// The caller holds the value lock and sets seq and skipped itself. The text pointers of change
// lead into *out, so they hold only while that record stays in place. A number's text is still
// missing until finish_value().
void cpvar::fill(ChangeRecord *out, int32_t kind) {
  var_change &c = out->change;
  c.kind = kind;
  c.version = version_;
  c.time_ns = changed_ns_;
  c.id = info_.id;
  c.type = type_.load(std::memory_order_relaxed);
  c.persist = info_.persist != 0 ? 1 : 0;
  // A loaded definition may fill a field without a NUL.
  size_t n = varstore::platform::text_length_in(info_.name, sizeof info_.name);
  std::memcpy(out->name, info_.name, n);
  out->name[n] = '\0';
  hold_value(&out->held, out->value);
  c.name = out->name;
  c.value = out->value;
  out->desc[0] = '\0';
  out->initval[0] = '\0';
  if (kind != VAR_CHANGE_VALUE) {
    n = varstore::platform::text_length_in(info_.desc, sizeof info_.desc);
    std::memcpy(out->desc, info_.desc, n);
    out->desc[n] = '\0';
    n = varstore::platform::text_length_in(info_.initval, sizeof info_.initval);
    std::memcpy(out->initval, info_.initval, n);
    out->initval[n] = '\0';
  }
  c.desc = out->desc;
  c.initval = out->initval;
}

// Like journal_state(), this takes no lock, so the caller must hold it. Each of the two has its
// own pending byte, and clearing one leaves the other consumer's changes waiting.
void cpvar::hand_over(uint64_t seq, ChangeRecord *out) {
  uint8_t &pending = pending_[ChangeLog::kStream];
  // A pending definition outranks a pending value, and its record carries the current value as
  // well.
  fill(out, (pending & kPendingDefinition) != 0 ? VAR_CHANGE_DEFINE : VAR_CHANGE_VALUE);
  out->change.seq = seq;
  // Only the newest state is handed over: with unsent_ at 4, one record goes out and 3 count as
  // skipped. The test keeps 0 from going below zero.
  out->change.skipped = unsent_ > 1 ? unsent_ - 1 : 0;
  last_seq_ = seq;
  pending = 0;
  unsent_ = 0;
}

void cpvar::journal_state(JournalEntry *out) {
  uint8_t &pending = pending_[ChangeLog::kJournal];
  out->id = info_.id;
  out->definition = (pending & kPendingDefinition) != 0;
  out->held = HeldValue{};  // a definition that is not persisted keeps its initval
  if (out->definition) {
    out->info = info_;
    // A persisted definition travels with its current value in place of initval: a text is copied
    // now, a number waits in held to be formatted.
    if (info_.persist != 0) hold_value(&out->held, out->info.initval);
  } else {
    hold_value(&out->held, out->value);
  }
  pending = 0;
}

void cpvar::file_record(var_info *out) {
  ValueLock guard(shared_->value_lock);
  // A kept definition is written as it was when kept, but with the value of now, and is used up by
  // this one record.
  if (kept_definition_ != nullptr) {
    *out = *kept_definition_;
    delete kept_definition_;
    kept_definition_ = nullptr;
  } else {
    // The value goes into info_ itself, so from here on the cell's own initval is the value last
    // given to the file.
    if (info_.persist != 0)
      value_text(type_.load(std::memory_order_relaxed), int_value_, real_value_, text_,
                 info_.initval);
    *out = info_;
    return;
  }
  // The kept persist decides, as info_.persist may have changed since.
  if (out->persist != 0)
    value_text(type_.load(std::memory_order_relaxed), int_value_, real_value_, text_, out->initval);
}

// To be called before info_ changes. A second call keeps the first copy, so several changes during
// one save still leave the oldest definition for the file. False means that memory ran out and
// nothing is kept.
bool cpvar::keep_definition_for_save() {
  ValueLock guard(shared_->value_lock);
  if (kept_definition_ != nullptr) return true;
  kept_definition_ = new (std::nothrow) var_info(info_);
  return kept_definition_ != nullptr;
}

void cpvar::drop_kept_definition() {
  ValueLock guard(shared_->value_lock);
  delete kept_definition_;
  kept_definition_ = nullptr;
}

void cpvar::current_state(ChangeRecord *out) {
  {
    ValueLock guard(shared_->value_lock);
    fill(out, VAR_CHANGE_CURRENT);
    // The number of the last change handed to the stream; the value may already include later ones
    // that still wait.
    out->change.seq = last_seq_;
    out->change.skipped = 0;
  }
  // Formatting works on the copy, after the lock is released.
  finish_value(out->held, out->value);
}

int32_t cpvar::type() {
  return type_.load(std::memory_order_relaxed);
}
// Sets a flag and takes no mutex; seti(), setd(), sets() and wait() do not test it.
void cpvar::lock() {
  set_flag(kLocked, true);
}
void cpvar::unlock() {
  set_flag(kLocked, false);
}
bool cpvar::islock() {
  return has(kLocked);
}
// The cell's own buffer, given without the lock and whatever the type: after seti() it still holds
// the last text.
char *cpvar::text() {
  return text_;
}

void cpvar::mark_dirty_if_persisted() {
  if (has(kPersist)) shared_->mark_dirty();
}

int32_t cpvar::seti(int32_t value) {
  {
    ValueLock guard(shared_->value_lock);
    type_.store(VAR_TYPE_INT, std::memory_order_relaxed);
    int_value_ = value;
    record(kPendingValue);
    if (char *slot = view_.load(std::memory_order_relaxed)) view_publish_int(slot, value);
  }
  mark_dirty_if_persisted();
  if (trace_wanted(5)) var_trace(5, nullptr, nullptr, 0, "var:%d = %d", info_.id, value);
  return VAR_OK;
}

int32_t cpvar::setd(double value) {
  // An infinity or NaN (strtod's answer to "1e999") is no value a real can
  // hold or read back: refused, as the same text is never taken as a number.
  if (!std::isfinite(value)) return VAR_ERR_PARAM;
  {
    ValueLock guard(shared_->value_lock);
    int32_t whole = 0;
    // A whole real is stored as an integer, so after setd(3.0) the type is VAR_TYPE_INT and
    // wait(3) can match; 2.5 stays a real.
    if (varstore::common::real_is_whole(value, &whole)) {
      type_.store(VAR_TYPE_INT, std::memory_order_relaxed);
      int_value_ = whole;
    } else {
      real_value_ = value;
      type_.store(VAR_TYPE_DOUBLE, std::memory_order_relaxed);
    }
    record(kPendingValue);
    publish_value();
  }
  mark_dirty_if_persisted();
  if (trace_wanted(5)) var_trace(5, nullptr, nullptr, 0, "var:%d = %.8lf", info_.id, value);
  return VAR_OK;
}

int32_t cpvar::sets(const char *text) {
  if (text == nullptr) return VAR_ERR_PARAM;
  {
    ValueLock guard(shared_->value_lock);
    int32_t i = 0;
    double d = 0.0;
    // Text that reads as a number is stored as one and loses its spelling: "2.50" comes back from
    // gets() as "2.50000000".
    switch (varstore::platform::text_number(text, &i, &d)) {
      case varstore::platform::kTextPlain:
        type_.store(VAR_TYPE_STRING, std::memory_order_relaxed);
        varstore::platform::text_copy_n(text_, text, sizeof text_);
        record(kPendingValue);
        if (char *slot = view_.load(std::memory_order_relaxed)) view_publish_text(slot, text_);
        break;
      case varstore::platform::kTextInteger:
        type_.store(VAR_TYPE_INT, std::memory_order_relaxed);
        int_value_ = i;
        record(kPendingValue);
        if (char *slot = view_.load(std::memory_order_relaxed)) view_publish_int(slot, i);
        break;
      default:
        setd(d);  // re-enters the value lock; records the change, writes its own trace line
        break;
    }
  }
  mark_dirty_if_persisted();
  if (trace_wanted(5)) var_trace(5, nullptr, nullptr, 0, "var:%d = %s", info_.id, text);
  return VAR_OK;
}

// Tests and changes the value in one step and returns at once, with VAR_ERR_WAIT when it does not
// match. Since the lock covers both, only one of several callers expecting 0 gets VAR_OK.
int32_t cpvar::wait(int32_t expected) {
  int32_t result = VAR_ERR_WAIT;
  {
    ValueLock guard(shared_->value_lock);
    if (type_.load(std::memory_order_relaxed) == VAR_TYPE_INT && int_value_ == expected) {
      // A match on 0 leaves 1, and a match on any other number, say 5, leaves 0.
      int_value_ = int_value_ == 0 ? 1 : 0;
      result = VAR_OK;
      record(kPendingValue);
      if (char *slot = view_.load(std::memory_order_relaxed)) view_publish_int(slot, int_value_);
    }
  }
  if (trace_wanted(6))
    var_trace(6, nullptr, nullptr, 0, "var:%d wait:%d = %d", info_.id, expected, result);
  return result;
}

int32_t cpvar::geti() {
  int32_t result = 0;
  int32_t seen = VAR_TYPE_STRING;
  int64_t number = 0;
  // The acquire load pairs with the release store in attach_view(), so a slot seen here is already
  // filled. A text gives 0 on either path; it is not parsed.
  if (view_read_number(view_.load(std::memory_order_acquire), &seen, &number)) {
    if (seen == VAR_TYPE_INT) result = static_cast<int32_t>(number);
    if (seen == VAR_TYPE_DOUBLE) result = varstore::platform::real_to_int(view_real(number));
  } else {
    ValueLock guard(shared_->value_lock);
    int32_t type = type_.load(std::memory_order_relaxed);
    if (type == VAR_TYPE_INT) result = int_value_;
    if (type == VAR_TYPE_DOUBLE) result = varstore::platform::real_to_int(real_value_);
  }
  if (trace_wanted(6)) var_trace(6, nullptr, nullptr, 0, "get var:%d = %d", info_.id, result);
  return result;
}

double cpvar::getd() {
  double result = 0.0;
  int32_t seen = VAR_TYPE_STRING;
  int64_t number = 0;
  if (view_read_number(view_.load(std::memory_order_acquire), &seen, &number)) {
    if (seen == VAR_TYPE_INT) result = static_cast<int32_t>(number);
    if (seen == VAR_TYPE_DOUBLE) result = view_real(number);
  } else {
    ValueLock guard(shared_->value_lock);
    int32_t type = type_.load(std::memory_order_relaxed);
    if (type == VAR_TYPE_INT) result = int_value_;
    if (type == VAR_TYPE_DOUBLE) result = real_value_;
  }
  if (trace_wanted(6)) var_trace(6, nullptr, nullptr, 0, "get var:%d = %.8lf", info_.id, result);
  return result;
}

// buf must have room for VAR_TEXT_SIZE bytes. Text is copied under the lock, as a write could
// otherwise change text_ halfway through.
int32_t cpvar::gets(char *buf) {
  if (buf == nullptr) return VAR_ERR_PARAM;
  {
    ValueLock guard(shared_->value_lock);
    value_text(type_.load(std::memory_order_relaxed), int_value_, real_value_, text_, buf);
  }
  if (trace_wanted(6)) var_trace(6, nullptr, nullptr, 0, "get var:%d = %s", info_.id, buf);
  return VAR_OK;
}
