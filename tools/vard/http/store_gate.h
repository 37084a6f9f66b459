// The web face's way to the store: every route that calls the library or
// the remote-call module's entries passes the gate first.  vard closes it
// before the store stops (var_deinit unloads the module): close() waits for
// the passes under way and refuses every later one, so that no call of the
// module runs while it goes, and the event streams stay open to send the
// store's last changes and "stopped".
#ifndef VARSTORE_HTTP_STORE_GATE_H
#define VARSTORE_HTTP_STORE_GATE_H

#include <condition_variable>
#include <mutex>

namespace varstore::vard::http {

class StoreGate {
 public:
  // Holds the gate open while it lives; false when the gate is closed.
  class Pass {
   public:
    explicit Pass(StoreGate &gate) : gate_(gate) {
      std::lock_guard lock(gate_.lock_);
      open_ = !gate_.closed_;
      if (open_) ++gate_.passing_;
    }
    ~Pass() {
      if (!open_) return;
      std::lock_guard lock(gate_.lock_);
      if (--gate_.passing_ == 0) gate_.idle_.notify_all();
    }
    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;
    explicit operator bool() const { return open_; }

   private:
    StoreGate &gate_;
    bool open_;
  };

  // Refuses new passes at once (no pass can keep it open for long), then
  // waits for those under way.
  void close() {
    std::unique_lock lock(lock_);
    closed_ = true;
    idle_.wait(lock, [this] { return passing_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  int passing_ = 0;
  bool closed_ = false;
};

}  // namespace varstore::vard::http

#endif
