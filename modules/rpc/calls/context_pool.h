// Call contexts for calls made in the host's own process (rpc_call), kept
// between calls so that a call allocates nothing once a context's room for
// replies has grown: a caller claims a free one with one atomic exchange
// and hands it back after the call.  When every one is busy (more threads
// calling at once than there are contexts, or a handler that calls again)
// the caller gets a context of its own for that call.
#ifndef VARSTORE_RPC_CONTEXT_POOL_H
#define VARSTORE_RPC_CONTEXT_POOL_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "calls/call_context.h"

namespace varstore::rpc {

class ContextPool {
 public:
  // Runs work(CallContext &) with a context and returns what it returns.
  template <typename Work>
  auto with_context(Work &&work) {
    Place *place = claim();
    if (place == nullptr) {
      CallContext own;
      return work(own);
    }
    struct Release {
      Place *place;
      ~Release() {
        // A context that held a long reply (a list) gives its room back.
        place->context.trim(kKeptReplies);
        place->busy.store(false, std::memory_order_release);
      }
    } release{place};
    return work(place->context);
  }

 private:
  static constexpr std::size_t kPlaces = 16;
  static constexpr std::size_t kKeptReplies = 256;

  struct alignas(64) Place {
    std::atomic<bool> busy{false};
    CallContext context;
  };

  Place *claim() {
    // Each thread starts at its own place, so threads rarely meet.
    const std::size_t first = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kPlaces;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      Place &place = places_[(first + i) % kPlaces];
      if (!place.busy.load(std::memory_order_relaxed) &&
          !place.busy.exchange(true, std::memory_order_acquire)) {
        return &place;
      }
    }
    return nullptr;
  }

  Place places_[kPlaces];
};

}  // namespace varstore::rpc

#endif
