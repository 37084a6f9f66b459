#include "platform/lock.h"

namespace varstore::platform {

LockHandle lock_create() {
  return new Lock;
}

void lock_delete(LockHandle lock) {
  delete lock;
}

}  // namespace varstore::platform
