/*
 * Keeps one variable's value in three fields, integer, real and text, with a type tag that says
 * which one is current. The setters change tag and field together under the value lock shared by
 * all cells, then mark the registry dirty if the variable is persisted. geti, getd and gets
 * convert from the field the tag names under the same lock, so they never pair a new tag with an
 * old value.
 */
#include "store/cpvar.h"

#include <cstring>

#include "frame/library.h"
#include "frame/modules.h"
#include "platform/lock.h"
#include "platform/text.h"
#include "store/manage.h"

namespace {

// The registry's value lock, held for one value operation.
class ValueLock {
 public:
  explicit ValueLock(platform::LockHandle lock) : lock_(lock) { platform::lock_enter(lock_); }
  ~ValueLock() { platform::lock_leave(lock_); }
  ValueLock(const ValueLock &) = delete;
  ValueLock &operator=(const ValueLock &) = delete;

 private:
  platform::LockHandle lock_;
};

// Writes the value's text into buf (256 bytes): the text as stored, "%d" of
// an integer, "%.8lf" of a real.
void value_text(int32_t type, int32_t i, double d, const char *text, char *buf) {
  switch (type) {
    case VAR_TYPE_STRING:
      platform::text_copy(buf, text);
      break;
    case VAR_TYPE_INT:
      platform::format_int(buf, VAR_TEXT_SIZE, i);
      break;
    default:
      platform::format_real(buf, VAR_TEXT_SIZE, d);
      break;
  }
}

}  // namespace

// The registry must already exist and hold its value lock, since the handle is copied here once.
// With the zeroed text and the initial string type, a new cell reads as an empty string.
cpvar::cpvar() : value_lock_(GetVarManage()->value_lock()) {
  std::memset(&info_, 0, sizeof info_);
  std::memset(text_, 0, sizeof text_);
}

int32_t cpvar::type() {
  return type_.load(std::memory_order_relaxed);
}
// Only raises a flag: the value operations here do not test it, so holding back is up to callers
// that ask islock().
void cpvar::lock() {
  locked_.store(true, std::memory_order_relaxed);
}
void cpvar::unlock() {
  locked_.store(false, std::memory_order_relaxed);
}
bool cpvar::islock() {
  return locked_.load(std::memory_order_relaxed);
}
// Points into the cell itself and gives the last string stored, even after a later write has made
// the value a number; gets() gives the current value.
char *cpvar::text() {
  return text_;
}

void cpvar::mark_dirty_if_persisted() {
  if (persist_.load(std::memory_order_relaxed)) GetVarManage()->mark_dirty();
}

int32_t cpvar::seti(int32_t value) {
  {
    ValueLock guard(value_lock_);
    type_.store(VAR_TYPE_INT, std::memory_order_relaxed);
    int_value_ = value;
  }
  // Marked after the value is stored: a save clears dirty before it reads values, so marking first
  // could let it clear the mark, read the old value and leave the new one unsaved.
  mark_dirty_if_persisted();
  if (trace_wanted(5)) var_trace(5, nullptr, nullptr, 0, "var:%d = %d", info_.id, value);
  return VAR_OK;
}

int32_t cpvar::setd(double value) {
  {
    ValueLock guard(value_lock_);
    int32_t whole = platform::real_to_int(value);
    double diff = value - whole;
    // A real within 1e-10 of its converted integer is stored as an integer: 3.0 becomes 3, while
    // 2.5 stays real. NaN fails both comparisons and so stays real.
    if (-1e-10 < diff && diff < 1e-10) {
      type_.store(VAR_TYPE_INT, std::memory_order_relaxed);
      int_value_ = whole;
    } else {
      real_value_ = value;
      type_.store(VAR_TYPE_DOUBLE, std::memory_order_relaxed);
    }
  }
  mark_dirty_if_persisted();
  if (trace_wanted(5)) var_trace(5, nullptr, nullptr, 0, "var:%d = %.8lf", info_.id, value);
  return VAR_OK;
}

int32_t cpvar::sets(const char *text) {
  if (text == nullptr) return VAR_ERR_PARAM;
  {
    ValueLock guard(value_lock_);
    int32_t i = 0;
    double d = 0.0;
    // The content picks the type. A text read as a real goes through setd(), so one read as 3.0
    // still ends up as the integer 3.
    switch (platform::text_number(text, &i, &d)) {
      case platform::kTextPlain:
        type_.store(VAR_TYPE_STRING, std::memory_order_relaxed);
        platform::text_copy_n(text_, text, sizeof text_);
        break;
      case platform::kTextInteger:
        type_.store(VAR_TYPE_INT, std::memory_order_relaxed);
        int_value_ = i;
        break;
      default:
        setd(d);  // re-enters the value lock; writes its own trace line
        break;
    }
  }
  mark_dirty_if_persisted();
  if (trace_wanted(5)) var_trace(5, nullptr, nullptr, 0, "var:%d = %s", info_.id, text);
  return VAR_OK;
}

int32_t cpvar::wait(int32_t expected) {
  int32_t result = VAR_ERR_WAIT;
  {
    ValueLock guard(value_lock_);
    // Despite the name, this never blocks: it is one atomic test and flip. With the value 0,
    // wait(0) stores 1 and succeeds; a second wait(0) finds 1 and returns VAR_ERR_WAIT. Any
    // nonzero match becomes 0.
    if (type_.load(std::memory_order_relaxed) == VAR_TYPE_INT && int_value_ == expected) {
      int_value_ = int_value_ == 0 ? 1 : 0;
      result = VAR_OK;
    }
  }
  if (trace_wanted(6))
    var_trace(6, nullptr, nullptr, 0, "var:%d wait:%d = %d", info_.id, expected, result);
  return result;
}

int32_t cpvar::geti() {
  int32_t result = 0;
  {
    ValueLock guard(value_lock_);
    int32_t type = type_.load(std::memory_order_relaxed);
    // A string matches neither test and reads as 0.
    if (type == VAR_TYPE_INT) result = int_value_;
    if (type == VAR_TYPE_DOUBLE) result = platform::real_to_int(real_value_);
  }
  if (trace_wanted(6)) var_trace(6, nullptr, nullptr, 0, "get var:%d = %d", info_.id, result);
  return result;
}

double cpvar::getd() {
  double result = 0.0;
  {
    ValueLock guard(value_lock_);
    int32_t type = type_.load(std::memory_order_relaxed);
    if (type == VAR_TYPE_INT) result = int_value_;
    if (type == VAR_TYPE_DOUBLE) result = real_value_;
  }
  if (trace_wanted(6)) var_trace(6, nullptr, nullptr, 0, "get var:%d = %.8lf", info_.id, result);
  return result;
}

int32_t cpvar::gets(char *buf) {
  if (buf == nullptr) return VAR_ERR_PARAM;
  {
    ValueLock guard(value_lock_);
    value_text(type_.load(std::memory_order_relaxed), int_value_, real_value_, text_, buf);
  }
  if (trace_wanted(6)) var_trace(6, nullptr, nullptr, 0, "get var:%d = %s", info_.id, buf);
  return VAR_OK;
}
