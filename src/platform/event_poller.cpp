/*
 * Wraps one epoll instance that lives as long as the object. Registering a descriptor translates
 * the caller's event bits into epoll's and stores the key in the event itself; the kernel hands
 * that key back from a wait, so no table of descriptors is kept here.
 */
#include "platform/event_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace varstore::platform {

namespace {

epoll_event event_of(std::uint32_t events, std::uint64_t key) {
  epoll_event e{};
  // EPOLLEXCLUSIVE takes no EPOLLRDHUP: a listening socket has no peer anyway.
  const bool exclusive = (events & EventPoller::kExclusive) != 0;
  if (events & EventPoller::kReadable) e.events |= exclusive ? EPOLLIN : EPOLLIN | EPOLLRDHUP;
  if (events & EventPoller::kWritable) e.events |= EPOLLOUT;
  if (exclusive) e.events |= EPOLLEXCLUSIVE;
  e.data.u64 = key;
  return e;
}

}  // namespace

EventPoller::EventPoller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}

EventPoller::~EventPoller() {
  if (fd_ >= 0) close(fd_);
}

bool EventPoller::add(int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event e = event_of(events, key);
  return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) == 0;
}

// The kernel takes EPOLLEXCLUSIVE only when a descriptor is added, so a change that asks for
// kExclusive returns false.
bool EventPoller::change(int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event e = event_of(events, key);
  return epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &e) == 0;
}

void EventPoller::remove(int fd) {
  epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

int EventPoller::wait(Ready *out, int max, int timeout_ms) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  // One call yields at most 64 events, even for a max of 200; being level-triggered, descriptors
  // still ready turn up in later waits.
  const int got = epoll_wait(fd_, events, max < kBatch ? max : kBatch, timeout_ms);
  if (got < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < got; ++i) {
    const std::uint32_t e = events[i].events;
    // EPOLLHUP and EPOLLERR are reported even when not asked for, so hung_up can be set alone.
    out[i] = {events[i].data.u64, (e & (EPOLLIN | EPOLLRDHUP)) != 0, (e & EPOLLOUT) != 0,
              (e & (EPOLLHUP | EPOLLERR)) != 0};
  }
  return got;
}

}  // namespace varstore::platform
