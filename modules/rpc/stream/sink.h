// Where the stream engine's messages go, and how a transport that lives on
// the engine's own thread is driven by it.
//
// A Sink is one subscription's way out: the events socket's peer, a front
// end in the host's own process.  The engine calls it from its thread (a
// sink that says any_thread() also from a host's thread that pumps the
// stream, with the engine's lock held), one message at a time, in stream
// order, and never again once it has forgotten the subscription (the sink
// is then destroyed).
//
// A StreamPort is a transport whose socket the engine's thread serves (the
// events endpoint): the engine polls its descriptor beside the feed's, lets
// it read its requests (which open and close subscriptions on the engine),
// and counts against the one budget what it still holds for subscribers
// that were dropped.
#ifndef VARSTORE_RPC_SINK_H
#define VARSTORE_RPC_SINK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varstore::rpc {

class Sink {
 public:
  enum class Sent { kOk, kFull, kGone };

  virtual ~Sink() = default;

  // One message: its type, the run id it carries and its payload (nullptr:
  // a message without one).  kFull: no room now, the engine offers the same
  // message again later; kGone: the subscriber has gone, the engine forgets
  // it at once.
  virtual Sent send(std::string_view type, std::uint64_t run_id, const std::string *payload) = 0;
  // The bytes handed to the sink that it still holds (counted against the
  // stream's budget as the subscriber's).
  virtual std::size_t held() const = 0;
  // The engine forgets the subscription after this message ("dropped", or
  // "stopped" when ends_at_stop()), which goes out whatever the sink's room.
  virtual void last_word(std::string_view type, std::uint64_t run_id, std::int64_t now_ns) = 0;
  // Whether a subscription ends when the store stops (after "stopped"), or
  // stays for the next run, which it gets with a fresh snapshot.
  virtual bool ends_at_stop() const = 0;
  // Whether the subscriber wants "alive" after a silence (a peer across a
  // socket, which finds a silent server gone).
  virtual bool wants_heartbeat() const = 0;
  // Whether send may run on another thread than the engine's (under the
  // engine's lock): a sink in the host's process, not a socket of the
  // engine's thread.
  virtual bool any_thread() const { return false; }
};

class StreamPort {
 public:
  virtual ~StreamPort() = default;

  // Writes the descriptors that become readable when requests come into
  // out (at most `most`); returns how many.
  virtual int fds(int *out, int most) const = 0;
  // Whether requests are waiting already (the descriptor tells only of new
  // ones).
  virtual bool input_waiting() = 0;
  // Reads the waiting requests; true when there were any.
  virtual bool read_requests(std::int64_t now_ns) = 0;
  // The bytes still held for subscribers that were dropped, and the most
  // held for one of them.
  virtual std::size_t held_by_dropped(std::size_t &most) = 0;
  // Frees what is held for the dropped subscriber holding the most; false
  // when there is none.
  virtual bool shed_dropped() = 0;
  virtual void housekeeping(std::int64_t now_ns) = 0;
  // The subscriptions it opened and still holds, which end when it detaches.
  virtual std::vector<std::int64_t> handles() const = 0;
};

}  // namespace varstore::rpc

#endif
