// The events endpoint: a ZeroMQ ROUTER served from the stream engine's own
// thread, one sink of the engine per subscribed peer (a connection).  It reads
// the peers' requests (subscribe, ping, bye) and hands the engine's messages
// to ZeroMQ, frame by frame as docs/protocol.md gives them, with the run id
// in frame 1.  What ZeroMQ holds for a peer counts as the sink's own.
//
// A peer whose connection ends is forgotten at once: the socket's monitor
// tells of each disconnect with the connection's descriptor, which the peer's
// subscribe came through.  A peer
// dropped for not reading stays known as dropped (a tombstone: its routing
// id, what ZeroMQ still holds for it, its connection) until it is told so
// once it reads again, for at most 10 minutes; shedding a tombstone shuts its
// connection, which frees what ZeroMQ holds.
//
// The cap per peer applies to peers on tcp addresses other than loopback,
// keyed by their address; local peers (loopback, ipc in the server's private
// folder) are bounded by the most subscribers and the budget.
#ifndef VARSTORE_RPC_EVENTS_PORT_H
#define VARSTORE_RPC_EVENTS_PORT_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include <zmq.hpp>

#include "stream/sink.h"
#include "stream/stream_engine.h"

namespace varstore::rpc {

class EventsPort : public StreamPort {
 public:
  // Sets the options that the events socket needs before its bind (bounded
  // queues, sends that fail rather than drop, small request frames) and
  // returns the monitor that tells of its disconnects.
  static zmq::socket_t prepare(zmq::context_t &context, zmq::socket_t &socket);

  // Takes the bound socket and its monitor and serves them from the
  // engine's thread.
  EventsPort(zmq::socket_t socket, zmq::socket_t monitor, StreamEngine &engine);
  // Stops serving: every peer's subscription is closed, the socket with it.
  ~EventsPort() override;
  EventsPort(const EventsPort &) = delete;
  EventsPort &operator=(const EventsPort &) = delete;

  int fds(int *out, int most) const override;
  bool input_waiting() override;
  bool read_requests(std::int64_t now_ns) override;
  std::size_t held_by_dropped(std::size_t &most) override;
  bool shed_dropped() override;
  void housekeeping(std::int64_t now_ns) override;
  std::vector<std::int64_t> handles() const override;

 private:
  class PeerSink;
  friend class PeerSink;
  using RoutingId = std::string;
  using Counter = std::shared_ptr<std::atomic<std::int64_t>>;
  struct Tombstone {
    RoutingId id;
    std::int64_t since_ns;
    Counter in_zmq;
    int fd;
  };

  void handle_request(const std::vector<zmq::message_t> &frames, std::int64_t now_ns);
  void subscribe(const RoutingId &id, int fd, const std::vector<zmq::message_t> &frames,
                 std::int64_t now_ns);
  // 0, EAGAIN (the peer's queue is full) or EHOSTUNREACH (gone).  With
  // `counter`, the payload is counted there while ZeroMQ holds it.
  int send(const RoutingId &id, std::string_view type, std::uint64_t run_id,
           const std::string *payload, const Counter *counter = nullptr);
  void bury(const RoutingId &id, const Counter &in_zmq, int fd, std::int64_t now_ns);
  void forget(const RoutingId &id, int fd);
  void read_disconnects(std::int64_t now_ns);

  static void release_sent(void *data, void *hint);

  zmq::socket_t socket_;
  zmq::socket_t monitor_;
  StreamEngine &engine_;
  int fd_ = -1;
  int monitor_fd_ = -1;
  std::map<RoutingId, std::int64_t> peers_;
  std::unordered_map<int, RoutingId> by_fd_;
  std::deque<Tombstone> dropped_;
};

}  // namespace varstore::rpc

#endif
