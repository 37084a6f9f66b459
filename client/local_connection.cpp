/*
 * Sends a batch of framed requests over a Unix socket and collects one reply for each. call_many
 * drives it all: it connects when needed through connect_now, which runs check first, writes as
 * many requests as the window lets out, and has take_replies cut the bytes read into whole
 * replies. Replies are matched to requests by count alone, so failures go through fail, which
 * closes the socket and keeps late replies out of the next call. fd_, receive_timeout_ms_ and
 * answered_ describe one connection and are reset together in disconnect.
 */
#include "local_connection.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/busy_wait.h"
#include "common/endpoint_rule.h"
#include "common/local_frames.h"
#include "context.h"
#include "folder_guard.h"
#include "platform/unix_socket.h"
#include "varstore/client.h"

namespace varstore::client {

namespace {

// Bytes one read takes at most: many replies a system call.
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

// A reason that is neither of the two known words is passed on as the server wrote it.
std::string refusal_text(const std::string &endpoint, std::string_view reason) {
  return "the server at " + endpoint + " refused this connection: " +
         (reason == common::kLocalRefusedFull
              ? std::string("it serves as many connections as it may (its connection limit)")
          : reason == common::kLocalRefusedPeer
              ? "it does not let this user (uid " + std::to_string(geteuid()) + ") in"
              : std::string(reason));
}

// path_ is cut from endpoint_, since the parameter has been moved from by then. An endpoint that
// yields no path is reported by check(), not here.
LocalConnection::LocalConnection(std::string endpoint, int timeout_ms, bool own_user_only)
    : Transport(std::move(endpoint), timeout_ms),
      path_(common::local_path(endpoint_)),
      own_user_only_(own_user_only) {}

LocalConnection::~LocalConnection() {
  disconnect();
}

// The -1 time-out makes call_many set it again on the next socket, and a false answered_ has the
// first reply there tested for a refusal.
void LocalConnection::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  receive_timeout_ms_ = -1;
  answered_ = false;
}

int LocalConnection::fail(int code, std::string message) {
  error_ = std::move(message);
  disconnect();
  return code;
}

int LocalConnection::check() {
  if (path_.empty()) return fail(VARC_ERR_ENDPOINT, "endpoint " + endpoint_ + " names no socket");
  std::string reason;
  if (check_guarded_folder(guarded_folder_, endpoint_, reason) != VAR_OK) {
    return fail(VARC_ERR_NOT_PRIVATE, std::move(reason));
  }
  return VAR_OK;
}

int LocalConnection::connect_now(long long deadline) {
  const int rc = check();
  if (rc != VAR_OK) return rc;
  // At least 1 ms is asked for even past the deadline: 3 ms overdue gives max(1, -3) = 1.
  const int wait = static_cast<int>(std::max<long long>(1, deadline - now_ms()));
  fd_ = platform::connect_unix(path_, wait);
  if (fd_ < 0) {
    // Copied at once, because building the messages below may change errno.
    const int reason = errno;
    if (reason == ENOENT || reason == ECONNREFUSED) {
      return fail(VARC_ERR_REFUSED, "no server listens at " + endpoint_);
    }
    if (reason == ETIMEDOUT) {
      return fail(VARC_ERR_TIMEOUT, "no connection to " + endpoint_ + " within " +
                                        std::to_string(timeout_ms_) + " ms");
    }
    if (reason == ENAMETOOLONG)
      return fail(VARC_ERR_ENDPOINT, "the path of " + endpoint_ + " is too long");
    return fail(VARC_ERR_REFUSED, "cannot connect to " + endpoint_ + ": " + std::strerror(reason));
  }
  if (own_user_only_) {
    const auto server = platform::peer_credentials(fd_);
    // Runs before any request is written, so another user's server gets none of them. Credentials
    // the kernel cannot give count as a mismatch.
    if (!server || server->uid != geteuid()) {
      return fail(VARC_ERR_NOT_PRIVATE,
                  "the server at " + endpoint_ + " runs as " +
                      (server ? "uid " + std::to_string(server->uid)
                              : std::string("a user the kernel does not name")) +
                      ", not as this user (uid " + std::to_string(geteuid()) +
                      "): not calling it (give the endpoint explicitly to trust it)");
    }
  }
  return VAR_OK;
}

// Goes on from the end of the last whole reply until a message is incomplete. With replies of 40
// and 60 bytes in a 130-byte buffer it closes them at 40 and 100, then returns true and leaves 30
// bytes for the next read to complete.
bool LocalConnection::take_replies(MessageList &replies) {
  const std::string &in = replies.bytes();
  for (;;) {
    const std::size_t at = replies.closed_bytes();
    std::size_t end = 0, frames = 0;
    const common::LocalScan scan = common::scan_local_message(
        in.data() + at, in.size() - at, common::kMaxReplyFrameSize, SIZE_MAX / 2, &end, &frames);
    if (scan == common::LocalScan::kTooLarge) return false;
    if (scan == common::LocalScan::kPartial) return true;
    replies.end_message_at(at + end);
  }
}

namespace {

// The refusal a server sends before it closes a connection it does not
// serve (frame 0 the word, frame 1 the reason), or false.
bool refusal_of(std::string_view reply, std::string_view &reason) {
  FrameCursor frames(reply);
  std::string_view word;
  if (FrameCursor::count(reply) != 2 || !frames.next(word) || word != common::kLocalRefusedWord)
    return false;
  return frames.next(reason);
}

}  // namespace

// Used after a write failed because the peer is gone: what the server sent before closing can
// still be read. The read overwrites the buffer from its start, so replies must be empty. A failed
// or empty read gives false.
bool LocalConnection::refused_before_close(MessageList &replies) {
  std::string &in = replies.bytes();
  in.resize(kReadBytes);
  const ssize_t got = platform::read_now(fd_, in.data(), kReadBytes);
  in.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  std::string_view reason;
  return take_replies(replies) && !replies.empty() && refusal_of(replies.at(0), reason);
}

int LocalConnection::refusal(MessageList &replies) {
  std::string_view reason;
  refusal_of(replies.at(0), reason);
  // Built before clear(), because reason is a view into the bytes of replies.
  std::string text = refusal_text(endpoint_, reason);
  replies.clear();
  return fail(VARC_ERR_HANDSHAKE, std::move(text));
}

int LocalConnection::call_many(const MessageList &requests, std::size_t window,
                               MessageList &replies) {
  error_.clear();
  replies.clear();
  if (requests.empty()) return VAR_OK;
  replies.reserve(requests.size());
  window = std::max<std::size_t>(window, 1);
  const long long deadline = now_ms() + timeout_ms_;
  if (fd_ < 0) {
    const int rc = connect_now(deadline);
    if (rc != VAR_OK) return rc;
  }
  if (receive_timeout_ms_ != timeout_ms_) {
    platform::set_receive_timeout(fd_, timeout_ms_);
    receive_timeout_ms_ = timeout_ms_;
  }
  // The requests go from the caller's buffer as they lie: bytes [0,
  // written) of it are out, and as many more may go as the window lets.
  const std::string_view all = requests.bytes();
  std::size_t written = 0;
  const auto lost = [&] {
    return fail(VARC_ERR_LOST,
                answered_
                    ? "the connection to " + endpoint_ + " broke before the reply came"
                    : "the server at " + endpoint_ + " closed the connection before any reply");
  };
  while (replies.size() < requests.size()) {
    // The window limits requests sent but not yet answered. With 10 requests, a window of 4 and 3
    // replies in, allowed is 7, and until is the byte length of the first 7 requests.
    const std::size_t allowed = std::min(requests.size(), replies.size() + window);
    const std::size_t until = requests.span(0, allowed).size();
    if (written < until) {
      const iovec buffer{const_cast<char *>(all.data()) + written, until - written};
      ssize_t put = platform::write_gathered(fd_, &buffer, 1);
      // A retry is open only while no byte of this call is written and no reply has come; later
      // the server may have acted on a request, and sending it again could run it twice.
      if (put < 0 && (errno == EPIPE || errno == ECONNRESET) && written == 0 && replies.empty()) {
        // A server that does not serve this connection said why before it
        // closed: that is the answer.
        if (!answered_ && refused_before_close(replies)) return refusal(replies);
        // Bytes read from the old connection may be left here and must not be joined to those of
        // the new one.
        replies.clear();
        // The server closed this connection while it was idle (it stopped
        // or restarted): nothing of this call left, so a fresh connection
        // takes it whole.
        disconnect();
        const int rc = connect_now(deadline);
        if (rc != VAR_OK) return rc;
        receive_timeout_ms_ = timeout_ms_;
        platform::set_receive_timeout(fd_, timeout_ms_);
        put = platform::write_gathered(fd_, &buffer, 1);
      }
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return lost();
      if (put > 0) written += static_cast<std::size_t>(put);
    }
    // With every request allowed out the read may wait (its receive
    // time-out bounds it); with requests still to write, wait for either.
    if (written < until) {
      // The socket took only part of the bytes. Ready for writing alone goes back to write more;
      // ready for reading falls through to the read, so a server held up by its own unread replies
      // can move on.
      const long long left = deadline - now_ms();
      const int ready = left > 0 ? platform::wait_ready(fd_, true, static_cast<int>(left)) : 0;
      if (ready < 0)
        return fail(VARC_ERR_SYSTEM, std::string("poll failure: ") + std::strerror(errno));
      if (ready == 0) {
        return fail(VARC_ERR_TIMEOUT, "no reply from " + endpoint_ + " within " +
                                          std::to_string(timeout_ms_) + " ms");
      }
      if ((ready & platform::kReadyToRead) == 0) continue;
    }
    std::string &in = replies.bytes();
    const std::size_t held = in.size();
    in.resize(held + kReadBytes);
    // A reply that comes within microseconds is met without a sleep.
    ssize_t got = -1;
    // The spin's test is met by data, by a close (0) and by a real error alike; only would-block
    // fails it.
    const bool came = busy_wait_.spin([&] {
      got = platform::read_now(fd_, in.data() + held, kReadBytes);
      return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    });
    if (!came) {
      const auto slept_at = common::BusyWait::Clock::now();
      got = platform::read_some(fd_, in.data() + held, kReadBytes);
      if (got > 0) busy_wait_.woke(slept_at);
    }
    in.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) return lost();
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return lost();
    } else {
      const std::size_t before = replies.size();
      if (!take_replies(replies)) {
        return fail(VARC_ERR_PROTOCOL, "a reply from " + endpoint_ + " holds a frame too large");
      }
      std::string_view reason;
      // Only the first reply on a connection is tested, so a later two-frame reply that looks like
      // a refusal counts as an ordinary answer.
      if (!answered_ && replies.size() > before && refusal_of(replies.at(before), reason)) {
        return refusal(replies);
      }
      if (replies.size() > before) answered_ = true;
      if (replies.size() > requests.size()) {
        replies.clear();
        return fail(VARC_ERR_PROTOCOL, "a reply from " + endpoint_ + " answers no request");
      }
    }
    // Late but complete replies still count: the time-out applies only while some are missing.
    if (now_ms() >= deadline && replies.size() < requests.size()) {
      return fail(VARC_ERR_TIMEOUT,
                  "no reply from " + endpoint_ + " within " + std::to_string(timeout_ms_) + " ms");
    }
  }
  // Bytes after the last reply answer nothing asked: the connection is not
  // to be trusted with the next call.
  if (replies.closed_bytes() != replies.bytes().size()) {
    return fail(VARC_ERR_PROTOCOL, "a reply from " + endpoint_ + " answers no request");
  }
  return VAR_OK;
}

}  // namespace varstore::client
