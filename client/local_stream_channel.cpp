// The change stream over the local endpoint: one connection (unix://PATH)
// carries the subscriber's messages and the server's, framed as every
// message of that endpoint (common/local_frames.h).  After a break the
// channel connects again, at most every kRetryMs, as a ZeroMQ socket would.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/endpoint_rule.h"
#include "common/local_frames.h"
#include "common/wire_format.h"
#include "context.h"
#include "folder_guard.h"
#include "local_connection.h"
#include "platform/unix_socket.h"
#include "stream_channel.h"
#include "varstore/client.h"

namespace varstore::client {

std::unique_ptr<StreamChannel> make_zmq_stream_channel(const std::string &endpoint, int timeout_ms,
                                                       CurveSettings curve,
                                                       std::string guarded_folder);

namespace {

constexpr long long kRetryMs = 100;
constexpr std::size_t kReadBytes = 64 * 1024;
// The largest stream message the server sends is one "events" batch.
constexpr std::size_t kMaxMessage = 1 << 20;

// open_ says that a connection is wanted, fd_ that one exists, so the channel can be open with fd_
// at -1. Only news() connects: the caller must keep calling it, with wait() between, to get a
// connection and to regain it after a break.
class LocalStreamChannel final : public StreamChannel {
 public:
  LocalStreamChannel(std::string endpoint, int timeout_ms, std::string guarded_folder,
                     bool own_user_only)
      : endpoint_(std::move(endpoint)),
        path_(common::local_path(endpoint_)),
        timeout_ms_(timeout_ms > 0 ? timeout_ms : VARC_DEFAULT_TIMEOUT_MS),
        guarded_folder_(std::move(guarded_folder)),
        own_user_only_(own_user_only) {}

  ~LocalStreamChannel() override { close(); }

  // Makes no connection yet; retry_at_ at 0 lets the first news() try at once.
  int open(std::string &error) override {
    if (path_.empty()) {
      error = "endpoint " + endpoint_ + " names no socket";
      return VARC_ERR_ENDPOINT;
    }
    if (const int rc = check_guarded_folder(guarded_folder_, endpoint_, error); rc != VAR_OK) {
      return rc;
    }
    open_ = true;
    retry_at_ = 0;
    return VAR_OK;
  }

  void close() override {
    drop();
    open_ = false;
  }

  bool is_open() const override { return open_; }

  // True means queued, not delivered: flush() may leave bytes in out_ for wait() to write later,
  // and a break met while flushing is told by news(). The flag is true for all frames but the
  // last: with three, left runs 2, 1, 0.
  bool send(std::initializer_list<std::string_view> frames,
            const std::vector<std::string> &more) override {
    if (fd_ < 0) return false;
    std::size_t left = frames.size() + more.size();
    for (std::string_view frame : frames) common::append_local_frame(out_, frame, --left > 0);
    for (const std::string &frame : more) common::append_local_frame(out_, frame, --left > 0);
    flush();
    return true;
  }

  // Hands out at most one message a call. Buffered messages are taken before the socket is read,
  // so whole ones already here are not lost to a close that follows them.
  bool receive(std::vector<std::string> &frames) override {
    if (fd_ < 0) return false;
    if (!take(frames)) {
      read_some();
      if (fd_ < 0 || !take(frames)) return false;
    }
    if (frames.size() == 2 && frames[0] == common::kLocalRefusedWord) {
      // The server does not serve this connection and said why.
      refusal_ = refusal_text(endpoint_, frames[1]);
      // Not broken(): news() then tells the refusal with its reason, and no break besides.
      drop();
      return false;
    }
    return true;
  }

  // Tells one thing a call, in a fixed order: a stored refusal, a stored break, then the outcome
  // of an attempt to connect if one is due. The stored ones are cleared as they are told.
  News news(std::string &reason) override {
    if (!refusal_.empty()) {
      reason = std::move(refusal_);
      refusal_.clear();
      broke_ = false;
      return News::kRefused;
    }
    if (broke_) {
      broke_ = false;
      reason = "the connection to " + endpoint_ + " broke";
      return News::kDisconnected;
    }
    if (!open_ || fd_ >= 0 || now_ms() < retry_at_) return News::kNone;
    // Counted from the start of the attempt, even one that succeeds: after an attempt at 5000 ms,
    // a connection that breaks at 5030 is not made again before 5100.
    retry_at_ = now_ms() + kRetryMs;
    // A folder missing at the start may have been made since by someone else.
    if (check_guarded_folder(guarded_folder_, endpoint_, reason) != VAR_OK) {
      // Ends the retries: with open_ false, later calls do not connect until open() is called
      // again.
      close();
      return News::kNotPrivate;
    }
    // The wait asked for is capped at a second, since news() runs in the caller's loop: 5000
    // becomes 1000, 300 stays 300.
    const int fd = platform::connect_unix(path_, static_cast<int>(std::min(timeout_ms_, 1000)));
    if (fd < 0) {
      reason = errno == ENOENT || errno == ECONNREFUSED
                   ? "no server listens at " + endpoint_
                   : "cannot connect to " + endpoint_ + ": " + std::strerror(errno);
      return News::kRetried;
    }
    if (own_user_only_) {
      const auto server = platform::peer_credentials(fd);
      if (!server || server->uid != geteuid()) {
        ::close(fd);
        // The member close() ends the retries but cannot close fd, which is not in fd_ yet; hence
        // the global call before it.
        close();
        reason = "the server at " + endpoint_ + " runs as " +
                 (server ? "uid " + std::to_string(server->uid)
                         : std::string("a user the kernel does not name")) +
                 ", not as this user (uid " + std::to_string(geteuid()) +
                 "): not subscribing (give the endpoint explicitly to trust it)";
        return News::kNotPrivate;
      }
    }
    fd_ = fd;
    return News::kConnected;
  }

  void wait(long long wait_ms) override {
    if (fd_ < 0) {
      // Without a socket, poll only sleeps, and an open channel no longer than until its next
      // attempt is due: of 500 ms asked, 60 are slept when the retry is 60 ms away.
      const long long until_retry = open_ ? std::max(0LL, retry_at_ - now_ms()) : wait_ms;
      poll(nullptr, 0, static_cast<int>(std::min(wait_ms, until_retry)));
      return;
    }
    // POLLOUT is asked for only with bytes to write; a writable socket would otherwise end the
    // wait at once.
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, static_cast<int>(wait_ms)) > 0 && (p.revents & POLLOUT) != 0) flush();
  }

 private:
  // Takes the next whole message out of in_.
  bool take(std::vector<std::string> &frames) {
    std::size_t end = 0, count = 0;
    const common::LocalScan scan = common::scan_local_message(
        in_.data() + at_, in_.size() - at_, kMaxMessage, kMaxMessage + 64 * 1024, &end, &count);
    if (scan == common::LocalScan::kTooLarge) {
      broken();
      return false;
    }
    if (scan == common::LocalScan::kPartial) return false;
    frames.clear();
    const char *p = in_.data() + at_;
    for (std::size_t i = 0; i < count; ++i) {
      const common::LocalHeader header = common::read_local_header(p);
      frames.emplace_back(p + common::kLocalHeaderSize, header.length);
      p += common::kLocalHeaderSize + header.length;
    }
    at_ += end;
    // Taken messages stay at the front of in_ until it is used up or read_some() erases them, so
    // many small messages from one read do not each cost a move.
    if (at_ == in_.size()) {
      in_.clear();
      at_ = 0;
    }
    return true;
  }

  void read_some() {
    if (at_ > 0) {
      in_.erase(0, at_);
      at_ = 0;
    }
    const std::size_t held = in_.size();
    in_.resize(held + kReadBytes);
    const ssize_t got = platform::read_now(fd_, in_.data() + held, kReadBytes);
    in_.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) broken();
  }

  // What the socket does not take stays in out_, in order: with 600 of 1000 bytes written and the
  // socket full, the other 400 wait for the next flush.
  void flush() {
    while (fd_ >= 0 && !out_.empty()) {
      const iovec buffer{out_.data(), out_.size()};
      const ssize_t put = platform::write_gathered(fd_, &buffer, 1);
      if (put < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) broken();
        return;
      }
      out_.erase(0, static_cast<std::size_t>(put));
    }
  }

  void broken() {
    drop();
    broke_ = true;
  }

  // Both buffers go with the socket: half a message left in either would be joined to the next
  // connection's bytes and spoil its framing.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    at_ = 0;
    out_.clear();
  }

  std::string endpoint_;
  std::string path_;
  int timeout_ms_;
  std::string guarded_folder_;
  bool own_user_only_;
  bool open_ = false;
  int fd_ = -1;
  long long retry_at_ = 0;
  bool broke_ = false;
  std::string refusal_;
  std::string in_;
  // Bytes of in_ already taken, at most in_.size().
  std::size_t at_ = 0;
  std::string out_;
};

}  // namespace

std::unique_ptr<StreamChannel> make_stream_channel(const std::string &endpoint, int timeout_ms,
                                                   CurveSettings curve, std::string guarded_folder,
                                                   bool own_user_only) {
  // curve matters only to the ZeroMQ channel, own_user_only only to the local one.
  if (!common::local_path(endpoint).empty()) {
    return std::make_unique<LocalStreamChannel>(endpoint, timeout_ms, std::move(guarded_folder),
                                                own_user_only);
  }
  return make_zmq_stream_channel(endpoint, timeout_ms, std::move(curve), std::move(guarded_folder));
}

}  // namespace varstore::client
