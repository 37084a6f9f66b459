// One in-process subscription of the change stream, for one event stream of
// the web face: a sink of the one subscription engine of the remote-call
// module (rpc_stream_open), with the stream's filter passed as the frames
// of a subscribe request and the client's peer for the engine's caps.  The
// engine delivers the messages a subscriber on the events endpoint would
// get (subscribed, events, synced, stopped, dropped, error); they wait here
// for the stream's thread, and the bytes it has sent on are handed back
// (release), so that a client that does not read holds at most its window
// here while the engine conflates the rest.
#ifndef VARSTORE_HTTP_LIVE_SUBSCRIPTION_H
#define VARSTORE_HTTP_LIVE_SUBSCRIPTION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store_gate.h"

namespace varstore::vard::http {

struct StreamFilter {
  std::vector<std::string> patterns;  // none: every variable
  double deadband = 0;
  int interval_ms = 0;
};

struct StreamMessage {
  std::string type;  // "subscribed", "events", "synced", ...
  std::uint64_t run_id = 0;
  std::string payload;
};

class LiveSubscription {
 public:
  // The bytes an event stream's subscription holds here at most (beyond
  // one message).
  static constexpr std::int64_t kWindow = 128 << 10;

  // Opens it for `peer` ("": the host itself, under no cap per peer);
  // nullptr with *error when the remote-call module serves no change stream
  // in process (or vard stops).
  static std::unique_ptr<LiveSubscription> open(const StreamFilter &filter, const std::string &peer,
                                                StoreGate &gate, std::string *error,
                                                std::int64_t window = kWindow);
  // Closes it (its slot in the engine is free when this returns).
  ~LiveSubscription();
  LiveSubscription(const LiveSubscription &) = delete;
  LiveSubscription &operator=(const LiveSubscription &) = delete;

  // Waits at most timeout_ms for messages (less once the client left) and
  // moves those here into *out.
  void take(std::vector<StreamMessage> *out, int timeout_ms);
  // Hands back bytes of payloads taken: room in the window again.
  void release(std::int64_t bytes);
  // Subscribes again, as after "dropped": a fresh snapshot follows.  False
  // with *error when the stream cannot be had any more.
  bool reopen(std::string *error);
  // What to call when the client left (from any thread, also after the
  // subscription is gone): a wait of take() ends at once, and the engine
  // forgets the subscription at its next delivery.
  std::function<void()> waker() const;
  bool client_left() const;

 private:
  struct Mailbox;
  LiveSubscription(const StreamFilter &filter, const std::string &peer, StoreGate &gate,
                   std::int64_t window);
  // Under a pass of the gate.
  void subscribe();
  void unsubscribe();

  const StreamFilter filter_;
  const std::string peer_;
  StoreGate &gate_;
  std::int64_t handle_ = 0;
  // Where the engine delivers (the sink's context): it outlives the
  // subscription when the store stops before the engine forgot it.
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace varstore::vard::http

#endif
