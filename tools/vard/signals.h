// SIGTERM, SIGINT and SIGHUP delivered through a signalfd, so that no
// library call ever runs inside a signal handler.
#ifndef VARSTORE_VARD_SIGNALS_H
#define VARSTORE_VARD_SIGNALS_H

#include <optional>

namespace varstore::vard {

class SignalWatcher {
 public:
  // Blocks the three signals in the calling thread, and so in every thread
  // started after it: construct before the library starts its threads.
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher &) = delete;
  SignalWatcher &operator=(const SignalWatcher &) = delete;

  bool ok() const { return fd_ >= 0; }

  // Waits up to timeout_ms (-1: no limit) and returns the signal that came,
  // or nullopt when none did.
  std::optional<int> wait(int timeout_ms);

 private:
  int fd_ = -1;
};

}  // namespace varstore::vard

#endif
