/*
 * Lifts the process's soft descriptor limit and keeps a stock of /dev/null descriptors that can be
 * closed to make room and reopened afterwards.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace varstore::vard {

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

DescriptorReserve::DescriptorReserve(int count) : count_(count) {
  retake();
}

DescriptorReserve::~DescriptorReserve() {
  release();
}

void DescriptorReserve::release() {
  for (int fd : held_) close(fd);
  held_.clear();
}

void DescriptorReserve::retake() {
  // Counts what is still held, so a repeated call opens nothing extra and a stock of 5 out of 8
  // gains 3.
  while (static_cast<int>(held_.size()) < count_) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // taken by connections: the next retake tries again
    held_.push_back(fd);
  }
}

}  // namespace varstore::vard
