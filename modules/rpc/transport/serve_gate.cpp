/*
 * Keeps a held and a stopped flag under one mutex and mirrors "either is set" in an atomic, so
 * waiters sleep on the condition variable while closed() needs no lock.
 */
#include "transport/serve_gate.h"

namespace varstore::rpc {

void ServeGate::hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
    closed_.store(held_ || stopped_, std::memory_order_release);
  }
  changed_.notify_all();
}

bool ServeGate::pass() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !held_ || stopped_; });
  return !stopped_;
}

void ServeGate::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    closed_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

}  // namespace varstore::rpc
