// Re-entrant locks of the system services layer.
//
// A lock is a mutex that spins a little before it sleeps: the store's locks
// are held for a few copies at a time, and a writer that meets one held
// would spend more in the two system calls of a sleep and a wake-up than in
// the wait itself.  The thread holding a lock may enter it again; each enter
// is undone by one leave.
#ifndef VARSTORE_PLATFORM_LOCK_H
#define VARSTORE_PLATFORM_LOCK_H

#include <pthread.h>

#include <atomic>

namespace varstore::platform {

class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  void enter() {
    const pthread_t self = pthread_self();
    // Only this thread ever stores its own id here, so seeing it means this
    // thread holds the lock.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    pthread_mutex_lock(&mutex_);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void leave() {
    if (--depth_ != 0) return;
    owner_.store(pthread_t{}, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex_);
  }

 private:
  pthread_mutex_t mutex_;
  std::atomic<pthread_t> owner_{};
  unsigned depth_ = 0;  // under mutex_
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
