// The value cell: one variable's definition and current value.
#ifndef VARSTORE_STORE_CPVAR_H
#define VARSTORE_STORE_CPVAR_H

#include <atomic>
#include <cstdint>

#include "platform/lock.h"
#include "varstore/varstore.h"

// A variable has no declared type: each write decides the type of the value
// from what is written.  Value operations run under the value lock that all
// cells share (the registry's), so each is atomic with respect to every other;
// type, lock, unlock, islock and text take no lock.
class cpvar final : public ipvar {
 public:
  cpvar();
  cpvar(const cpvar &) = delete;
  cpvar &operator=(const cpvar &) = delete;
  ~cpvar() = default;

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

  // The cell's own definition.  Only the registry reads and writes it, under
  // the registry lock, and calls definition_changed() after each write; the
  // id never changes once the cell is entered.
  var_info &info() { return info_; }
  const var_info &info() const { return info_; }
  void definition_changed() { persist_.store(info_.persist != 0, std::memory_order_relaxed); }

 private:
  void mark_dirty_if_persisted();

  var_info info_;
  platform::LockHandle value_lock_;   // the registry's, shared by all cells
  std::atomic<bool> persist_{false};  // info_.persist != 0, read by setters without a lock
  std::atomic<int32_t> type_{VAR_TYPE_STRING};
  int32_t int_value_ = 0;
  std::atomic<bool> locked_{false};
  double real_value_ = 0.0;
  char text_[VAR_TEXT_SIZE];
};

#endif
