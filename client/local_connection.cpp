#include "local_connection.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

iovec buffer_of(std::string &out, std::size_t from) {
  return iovec{out.data() + from, out.size() - from};
}

void frame_request(std::string &out, const Frames &request) {
  for (std::size_t i = 0; i < request.size(); ++i) {
    common::append_local_frame(out, request[i], i + 1 < request.size());
  }
}

}  // namespace

LocalConnection::LocalConnection(std::string endpoint, int timeout_ms, bool own_user_only)
    : Transport(std::move(endpoint), timeout_ms),
      path_(common::local_path(endpoint_)),
      own_user_only_(own_user_only) {}

LocalConnection::~LocalConnection() {
  disconnect();
}

void LocalConnection::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  receive_timeout_ms_ = -1;
  answered_ = false;
  in_.clear();
  out_.clear();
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
  const int wait = static_cast<int>(std::max<long long>(1, deadline - now_ms()));
  fd_ = platform::connect_unix(path_, wait);
  if (fd_ < 0) {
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

bool LocalConnection::take_replies(std::vector<Frames> &replies) {
  std::size_t at = 0;
  for (;;) {
    std::size_t end = 0, frames = 0;
    const common::LocalScan scan = common::scan_local_message(
        in_.data() + at, in_.size() - at, common::kMaxReplyFrameSize, SIZE_MAX / 2, &end, &frames);
    if (scan == common::LocalScan::kTooLarge) return false;
    if (scan == common::LocalScan::kPartial) break;
    Frames reply;
    reply.reserve(frames);
    const char *p = in_.data() + at;
    for (std::size_t i = 0; i < frames; ++i) {
      const common::LocalHeader header = common::read_local_header(p);
      reply.emplace_back(p + common::kLocalHeaderSize, header.length);
      p += common::kLocalHeaderSize + header.length;
    }
    replies.push_back(std::move(reply));
    at += end;
  }
  in_.erase(0, at);
  return true;
}

int LocalConnection::call_many(std::span<const Frames> requests, std::size_t window,
                               std::vector<Frames> &replies) {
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
  std::size_t sent = 0;
  std::size_t written = 0;  // of out_
  bool wrote_any = false;
  const auto lost = [&] {
    return fail(VARC_ERR_LOST,
                answered_
                    ? "the connection to " + endpoint_ + " broke before the reply came"
                    : "the server at " + endpoint_ + " closed the connection before any reply");
  };
  while (replies.size() < requests.size()) {
    // As many requests as the window lets out, framed into one buffer and
    // written in one call.
    while (sent < requests.size() && sent - replies.size() < window)
      frame_request(out_, requests[sent++]);
    if (written < out_.size()) {
      const iovec buffer{out_.data() + written, out_.size() - written};
      ssize_t put = platform::write_gathered(fd_, &buffer, 1);
      if (put < 0 && (errno == EPIPE || errno == ECONNRESET) && !wrote_any && replies.empty()) {
        // The server closed this connection while it was idle (it stopped
        // or restarted): nothing of this call left, so a fresh connection
        // takes it whole.
        std::string pending = std::move(out_);
        disconnect();
        const int rc = connect_now(deadline);
        if (rc != VAR_OK) return rc;
        receive_timeout_ms_ = timeout_ms_;
        platform::set_receive_timeout(fd_, timeout_ms_);
        out_ = std::move(pending);
        const iovec again = buffer_of(out_, written);
        put = platform::write_gathered(fd_, &again, 1);
      }
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return lost();
      if (put > 0) wrote_any = true;
      if (put > 0) written += static_cast<std::size_t>(put);
      if (written == out_.size()) {
        out_.clear();
        written = 0;
      }
    }
    // With every request out the read may wait (its receive time-out
    // bounds it); with requests still to write, wait for either.
    if (!out_.empty()) {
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
    const std::size_t held = in_.size();
    in_.resize(held + kReadBytes);
    const ssize_t got = platform::read_some(fd_, in_.data() + held, kReadBytes);
    in_.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) return lost();
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return lost();
    } else {
      const std::size_t before = replies.size();
      if (!take_replies(replies)) {
        return fail(VARC_ERR_PROTOCOL, "a reply from " + endpoint_ + " holds a frame too large");
      }
      if (!answered_ && replies.size() > before && replies[before].size() == 2 &&
          replies[before][0] == common::kLocalRefusedWord) {
        // The server said why it does not serve this connection.
        const std::string reason = replies[before][1];
        disconnect();
        in_.clear();
        replies.clear();
        return fail(
            VARC_ERR_HANDSHAKE,
            "the server at " + endpoint_ + " refused this connection: " +
                (reason == common::kLocalRefusedFull
                     ? "it serves as many connections as it may (its connection limit)"
                 : reason == common::kLocalRefusedPeer
                     ? "it does not let this user (uid " + std::to_string(geteuid()) + ") in"
                     : reason));
      }
      if (replies.size() > before) answered_ = true;
      if (replies.size() > requests.size()) {
        return fail(VARC_ERR_PROTOCOL, "a reply from " + endpoint_ + " answers no request");
      }
    }
    if (now_ms() >= deadline && replies.size() < requests.size()) {
      return fail(VARC_ERR_TIMEOUT,
                  "no reply from " + endpoint_ + " within " + std::to_string(timeout_ms_) + " ms");
    }
  }
  return VAR_OK;
}

}  // namespace varstore::client
