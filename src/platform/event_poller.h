// An event loop's wait for many descriptors at once (epoll, level-triggered):
// each descriptor carries a key of the caller's, and a wait hands back the
// keys of the descriptors that are ready.
#ifndef VARSTORE_PLATFORM_EVENT_POLLER_H
#define VARSTORE_PLATFORM_EVENT_POLLER_H

#include <cstdint>

namespace varstore::platform {

class EventPoller {
 public:
  static constexpr std::uint32_t kReadable = 1;
  static constexpr std::uint32_t kWritable = 2;
  // Of several pollers watching the same descriptor, one wakes (a listening
  // socket shared by many loops).
  static constexpr std::uint32_t kExclusive = 4;

  struct Ready {
    std::uint64_t key;
    bool readable;
    bool writable;
    bool hung_up;  // the peer closed or the descriptor failed
  };

  EventPoller();
  ~EventPoller();
  EventPoller(const EventPoller &) = delete;
  EventPoller &operator=(const EventPoller &) = delete;

  bool ok() const { return fd_ >= 0; }
  bool add(int fd, std::uint32_t events, std::uint64_t key);
  bool change(int fd, std::uint32_t events, std::uint64_t key);
  void remove(int fd);
  // At most max ready descriptors; 0 on time-out (or a signal), -1 on error.
  int wait(Ready *out, int max, int timeout_ms);

 private:
  int fd_;
};

}  // namespace varstore::platform

#endif
