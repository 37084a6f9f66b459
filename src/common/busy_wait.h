// A short busy wait before a sleep, for the two ends of the local endpoint.
// A peer that answers within microseconds is met by polling for its bytes
// instead of sleeping: the sleep and the wake-up on each side cost more than
// the answer itself.  The wait is adaptive: it spins only while the peer's
// last answer came within the spin, so a peer that calls now and then (or a
// slow one) costs nothing beyond one spin when it goes quiet.
#ifndef VARSTORE_COMMON_BUSY_WAIT_H
#define VARSTORE_COMMON_BUSY_WAIT_H

#include <chrono>

namespace varstore::common {

class BusyWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSpin = std::chrono::microseconds(25);

  // Tries attempt() until it returns true or the spin's time is up, when
  // the peer answered within the spin last time; true when it did.
  template <typename Attempt>
  bool spin(Attempt attempt) {
    if (!hot_) return false;
    const Clock::time_point until = Clock::now() + kSpin;
    do {
      if (attempt()) return true;
    } while (Clock::now() < until);
    hot_ = false;
    return false;
  }
  // The peer's bytes came after a sleep that began at `slept_at`.
  void woke(Clock::time_point slept_at) { hot_ = Clock::now() - slept_at <= kSpin; }

 private:
  bool hot_ = false;
};

}  // namespace varstore::common

#endif
