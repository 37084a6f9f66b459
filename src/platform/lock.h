// Re-entrant locks of the system services layer.
#ifndef VARSTORE_PLATFORM_LOCK_H
#define VARSTORE_PLATFORM_LOCK_H

#include <mutex>

namespace varstore::platform {

// A lock that the thread holding it may enter again; each enter is undone by
// one leave.
class Lock {
 public:
  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

using LockHandle = Lock *;

// Never fails short of memory exhaustion (std::bad_alloc).
LockHandle lock_create();
inline void lock_enter(LockHandle lock) {
  lock->enter();
}
inline void lock_leave(LockHandle lock) {
  lock->leave();
}
void lock_delete(LockHandle lock);

// Holds a lock for the life of a scope.
class LockGuard {
 public:
  explicit LockGuard(LockHandle lock) : lock_(lock) { lock_->enter(); }
  ~LockGuard() { lock_->leave(); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  LockHandle lock_;
};

}  // namespace varstore::platform

#endif
