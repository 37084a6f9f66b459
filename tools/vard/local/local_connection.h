// One client of the local endpoint: the bytes it sent, cut into the wire
// protocol's messages by the local framing (common/local_frames.h); each
// request is answered through the one procedure layer (rpc_call) on the
// thread that read it, and its reply framed into the connection's output in
// the order of the requests.  Many replies leave in one system call.
//
// Memory stays bounded whatever the client does: a request larger than the
// wire allows closes the connection, a read takes at most kPauseBytes, and
// while the replies a client has not read reach kPauseBytes no further
// request is read from it (its requests then wait in the kernel, and the
// client's own sends block).  The bytes kept, requests and replies, count
// against the endpoint's budget.
#ifndef VARSTORE_VARD_LOCAL_CONNECTION_H
#define VARSTORE_VARD_LOCAL_CONNECTION_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local_stream.h"
#include "local_view.h"

namespace varstore::vard::local {

// Replies kept for a client before its requests wait.
inline constexpr std::size_t kPauseBytes = 64 * 1024;

class LocalConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // What a connection needs of its loop for the change stream.
  struct StreamPlace {
    StreamEntries entries;
    StreamInbox *inbox = nullptr;
    std::uint64_t key = 0;
    std::string peer;               // "user 1000": the stream's caps per peer
    bool reads_everything = false;  // may have the shared view (local_view.h)
  };

  // kept_bytes counts the requests and replies kept for every client of
  // the endpoint.
  LocalConnection(int fd, std::atomic<std::int64_t> &kept_bytes, StreamPlace stream);
  ~LocalConnection();
  LocalConnection(const LocalConnection &) = delete;
  LocalConnection &operator=(const LocalConnection &) = delete;

  int fd() const { return fd_; }

  // Reads what waits (into the loop's scratch buffer), answers every whole
  // request and sends what the socket takes.  False when the connection is
  // to close (the peer went, a request too large, a failed socket).
  bool on_readable(std::vector<char> &scratch);
  // Sends what is kept, then answers requests that waited for room.
  bool on_writable();
  // The stream has messages for this connection.
  bool on_stream_ready();

  bool wants_read() const { return !eof_ && !store_stopped_ && !paused(); }
  bool wants_write() const { return out_.size() > sent_; }
  // Done: the peer closed its end and every reply is out.
  bool finished() const { return eof_ && !wants_write(); }
  std::size_t kept_output() const { return out_.size() - sent_; }
  // The requests and replies this connection holds.
  std::size_t kept() const { return kept_output() + in_.size(); }
  bool subscribed() const { return stream_ != nullptr; }
  // Whether a request that may change the store was answered since the
  // last look (the loop then pumps the change stream); clears it.
  bool take_wrote() { return std::exchange(wrote_, false); }
  // The store stops: no request is read or answered from now on; the
  // stream's last messages still go out.
  void store_stopping();
  // Nothing left to send, of the replies or the stream.
  bool drained() const { return !wants_write() && (!stream_ || !stream_->waiting()); }
  // A request begun but not whole for longer than `limit`.
  bool overdue(Clock::time_point now, std::chrono::milliseconds limit) const;

 private:
  bool paused() const { return kept_output() >= kPauseBytes; }
  // Answers the whole requests at the front of data; returns the bytes taken.
  std::size_t answer_all(const char *data, std::size_t size);
  void answer(const char *message, std::size_t frames);
  bool take(const char *data, std::size_t size);
  bool flush();
  void note_kept(std::size_t before);
  void take_stream();
  // Sends kept bytes up to `end`; with descriptors, the first byte carries them.
  bool send_until(std::size_t end, std::vector<int> *fds);

  int fd_;
  std::atomic<std::int64_t> &kept_bytes_;
  std::string in_;   // the start of a request not yet whole, or requests waiting for room
  std::string out_;  // framed replies not yet sent, from sent_
  std::size_t sent_ = 0;
  bool eof_ = false;
  bool too_large_ = false;
  bool store_stopped_ = false;
  bool wrote_ = false;
  std::int64_t clock_ns_ = 0;  // the end of the last call of a run (call_procedure_items_at)
  Clock::time_point partial_since_{};
  StreamPlace place_;
  std::unique_ptr<LocalSubscription> stream_;  // once the client subscribed
  // Replies to view requests not yet sent: their place in out_ and the
  // descriptors their first byte carries, oldest first.
  struct Handover {
    std::size_t at;
    std::vector<int> fds;
  };
  std::vector<Handover> handovers_;
};

}  // namespace varstore::vard::local

#endif
