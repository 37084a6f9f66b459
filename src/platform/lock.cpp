#include "platform/lock.h"

namespace platform {

LockHandle lock_create() {
  return new Lock;
}

void lock_delete(LockHandle lock) {
  delete lock;
}

}  // namespace platform
