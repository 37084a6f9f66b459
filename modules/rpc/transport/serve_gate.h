// Holds the serving threads back while the host asks for it: a thread that
// waits at the gate reads no request, so requests stay queued by ZeroMQ and
// are served in order once the gate opens.
#ifndef VARSTORE_RPC_SERVE_GATE_H
#define VARSTORE_RPC_SERVE_GATE_H

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace varstore::rpc {

class ServeGate {
 public:
  explicit ServeGate(bool held) : held_(held) {}
  ServeGate(const ServeGate &) = delete;
  ServeGate &operator=(const ServeGate &) = delete;

  // Closes (true) or opens (false) the gate.  A thread already reading a
  // request finishes that one request first.
  void hold(bool held);

  // Blocks while the gate is closed.  False once the server stops: the
  // thread must return without reading.
  bool pass();

  // Wakes every waiting thread for good; pass() returns false from now on.
  void stop();

  // True while the gate is closed or stopped: a thread serving a batch of
  // requests looks here before each one, without taking the lock.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  bool stopped_ = false;
  std::atomic<bool> closed_{held_};
};

}  // namespace varstore::rpc

#endif
