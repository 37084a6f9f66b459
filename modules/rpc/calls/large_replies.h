// Bounds the bytes of large replies that ZeroMQ holds for one client.
//
// ZeroMQ bounds a client's queue in replies, not bytes, so a client that
// never reads could park a queue full of lists of every variable there,
// where nothing counts them.  A reply of kLargeReplyBytes or more is
// therefore handed to ZeroMQ only while none of the same client's earlier
// large replies is still in ZeroMQ's hands (its last frame carries a
// release function that ZeroMQ calls once it has written the reply out or
// dropped it with the connection); until then the front keeps it, counted
// in its own budget.  One thread (the front) admits; ZeroMQ's I/O threads
// release.
#ifndef VARSTORE_RPC_LARGE_REPLIES_H
#define VARSTORE_RPC_LARGE_REPLIES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "calls/request_loop.h"

namespace varstore::rpc {

class LargeReplies {
 public:
  static constexpr std::size_t kLargeReplyBytes = 16 * 1024;

  // True when `reply`, of `bytes` (kLargeReplyBytes or more), may be handed
  // to ZeroMQ now; its last frame is then marked as in ZeroMQ's hands, and
  // the caller must call refused() when ZeroMQ takes nothing of it.
  bool admit(const std::string &client, Message &reply, std::size_t bytes);
  // ZeroMQ took nothing of the reply admitted last: it is the front's again.
  void refused();

 private:
  struct Flight {
    std::atomic<std::int64_t> bytes{0};
  };
  struct Mark {
    std::shared_ptr<Flight> flight;
    std::int64_t bytes = 0;
    bool counted = false;
  };
  static void release(void *data, void *hint);
  void sweep();

  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  Mark *last_ = nullptr;
};

}  // namespace varstore::rpc

#endif
