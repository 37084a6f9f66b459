#include "accept_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

using accept4_fn = int (*)(int, sockaddr *, socklen_t *, int);

std::mutex spare_mutex;
int spare = -1;

// The C library's accept4, looked up once at start (keep_accept_spare):
// looked up on the first connection instead, dlsym would wait for the
// loader's lock, which var_deinit holds while it unloads the remote-call
// module and waits for ZeroMQ's I/O thread -- the thread calling here.
std::atomic<accept4_fn> real{nullptr};

accept4_fn real_accept4() {
  accept4_fn fn = real.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<accept4_fn>(dlsym(RTLD_NEXT, "accept4"));
    real.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

namespace varstore::vard {

void keep_accept_spare() {
  real_accept4();
  std::lock_guard lock(spare_mutex);
  if (spare < 0) spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace varstore::vard

extern "C" __attribute__((visibility("default"))) int accept4(int fd, sockaddr *address,
                                                              socklen_t *length, int flags) {
  const accept4_fn real = real_accept4();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int got = real(fd, address, length, flags);
  if (got >= 0 || (errno != EMFILE && errno != ENFILE)) return got;
  std::lock_guard lock(spare_mutex);
  if (spare >= 0) {
    close(spare);
    spare = -1;
  }
  const int dropped = real(fd, address, length, flags | SOCK_CLOEXEC);
  if (dropped >= 0) close(dropped);
  spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  errno = EAGAIN;
  return -1;
}

extern "C" __attribute__((visibility("default"))) int accept(int fd, sockaddr *address,
                                                             socklen_t *length) {
  return accept4(fd, address, length, 0);
}
