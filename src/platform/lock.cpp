#include "platform/lock.h"

namespace varstore::platform {

Lock::Lock() {
  // glibc's adaptive mutex spins on a held lock for a while before it
  // sleeps in the kernel; re-entry is counted above it, in enter().
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

Lock::~Lock() {
  pthread_mutex_destroy(&mutex_);
}

LockHandle lock_create() {
  return new Lock;
}

void lock_delete(LockHandle lock) {
  delete lock;
}

}  // namespace varstore::platform
