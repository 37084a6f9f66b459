// The call context that a procedure handler receives: the request's items
// (views of the frames wherever they lie: a socket's messages or an
// in-process caller's buffer) with a read position, and the reply items that
// it pushes.
#ifndef VARSTORE_RPC_CALL_CONTEXT_H
#define VARSTORE_RPC_CALL_CONTEXT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>
#include <zmq.hpp>

#include "varstore/companion.h"

namespace varstore::rpc {

inline constexpr int kPlaces = 6;

// One per serving thread, alive as long as the thread.  It accepts pops and
// pushes only while a call is in progress, so that a context kept past its
// call is refused instead of touching freed frames.
class CallContext {
 public:
  CallContext() = default;
  CallContext(const CallContext &) = delete;
  CallContext &operator=(const CallContext &) = delete;
  ~CallContext() { magic_.store(0, std::memory_order_relaxed); }

  // Starts a call over the request items [items, items + count), which
  // stay where they are until end().
  void begin(const rpc_item *items, std::size_t count);
  // Ends the call; the pushed items stay in replies() until the next begin.
  void end();

  std::vector<zmq::message_t> &replies() { return replies_; }
  // Lets go of the room for replies beyond `items` (kept for the next call).
  void trim(std::size_t items) {
    if (replies_.capacity() > items) std::vector<zmq::message_t>().swap(replies_);
  }

  // The entries' work; each returns 0 or a negative status.
  int pop_params(void *const buffers[kPlaces], const int sizes[kPlaces]);
  int push_params(const void *const values[kPlaces], const int sizes[kPlaces]);
  int pop_strings(char *const buffers[kPlaces]);
  int push_strings(const char *const texts[kPlaces]);

  // The context behind a handler's ctx argument, or nullptr when ctx is not
  // a context in the middle of a call.
  static CallContext *from_handle(void *ctx);

 private:
  static constexpr std::uint32_t kMagic = 0x76735243;  // "CRsv"

  std::atomic<std::uint32_t> magic_{kMagic};
  std::atomic<bool> in_call_{false};
  const rpc_item *items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::vector<zmq::message_t> replies_;
};

}  // namespace varstore::rpc

#endif
