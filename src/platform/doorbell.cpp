#include "platform/doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace varstore::platform {

// An eventfd: one counter in the kernel, no buffer to fill up, and
// non-blocking so that neither side can ever be stopped by it.
Doorbell::Doorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Doorbell::~Doorbell() {
  if (fd_ >= 0) close(fd_);
}

void Doorbell::ring() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // Fails only when the counter is near its maximum: readable already.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void Doorbell::clear(int fd) {
  if (fd < 0) return;
  uint64_t count = 0;
  // EAGAIN when nothing rang: already clear.
  [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
}

}  // namespace varstore::platform
