#include "local_connection.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/local_frames.h"
#include "common/procedure_catalog.h"
#include "common/view_layout.h"
#include "platform/sealed_memory.h"
#include "platform/unix_socket.h"
#include "procedure_call.h"
#include "varstore/varstore.h"

namespace varstore::vard::local {

namespace {

using common::kLocalHeaderSize;

// Collects a reply's items as framed frames behind its status frame.
struct ReplyFrames {
  std::string *out;
  std::size_t last_header = std::string::npos;
};

void take_reply_item(void *ctx, const void *data, int size) {
  auto *reply = static_cast<ReplyFrames *>(ctx);
  reply->last_header = reply->out->size();
  common::append_local_frame(
      *reply->out,
      std::string_view(static_cast<const char *>(data), static_cast<std::size_t>(size)), true);
}

void set_more(std::string &out, std::size_t header, bool more) {
  auto top = static_cast<unsigned char>(out[header + 3]);
  top = more ? (top | 0x80u) : (top & 0x7fu);
  out[header + 3] = static_cast<char>(top);
}

}  // namespace

LocalConnection::LocalConnection(int fd, std::atomic<std::int64_t> &kept_bytes, StreamPlace stream)
    : fd_(fd), kept_bytes_(kept_bytes), place_(std::move(stream)) {}

LocalConnection::~LocalConnection() {
  for (const Handover &handover : handovers_)
    for (const int fd : handover.fds) close(fd);
  stream_.reset();  // the subscription ends before its outbox goes
  kept_bytes_.fetch_sub(static_cast<std::int64_t>(kept()), std::memory_order_relaxed);
  close(fd_);
}

void LocalConnection::store_stopping() {
  store_stopped_ = true;
  if (stream_) stream_->forget_entries();
}

bool LocalConnection::overdue(Clock::time_point now, std::chrono::milliseconds limit) const {
  return !in_.empty() && !paused() && now - partial_since_ > limit;
}

void LocalConnection::answer(const char *message, std::size_t frames) {
  const char *at = message;
  const common::LocalHeader name_header = common::read_local_header(at);
  const std::string_view name(at + kLocalHeaderSize, name_header.length);
  at += kLocalHeaderSize + name_header.length;
  const auto item_at = [&at] {
    const common::LocalHeader header = common::read_local_header(at);
    const rpc_item item{at + kLocalHeaderSize, static_cast<int>(header.length)};
    at += kLocalHeaderSize + header.length;
    return item;
  };
  if (name == common::kViewRequest) {
    rpc_item items[1];
    const int count = frames > 1 ? 1 : 0;
    if (count > 0) items[0] = item_at();
    Handover handover{out_.size(), {}};
    answer_view(place_.entries, place_.reads_everything, !handovers_.empty(), items, count, out_,
                handover.fds);
    if (!handover.fds.empty()) handovers_.push_back(std::move(handover));
    return;
  }
  if (is_stream_request(name)) {
    // Every pattern of a subscribe counts, up to the stream's own bound.
    std::vector<rpc_item> all;
    all.reserve(frames - 1);
    for (std::size_t i = 1; i < frames; ++i) all.push_back(item_at());
    if (!stream_) {
      stream_ = std::make_unique<LocalSubscription>(place_.entries, *place_.inbox, place_.key,
                                                    place_.peer);
    }
    stream_->request(name, all.data(), static_cast<int>(all.size()), out_);
    return;
  }
  // The request's frames in place: rpc_call reads them where they lie.
  // Frames beyond the ones a procedure may take are not looked at, as on
  // the ZeroMQ endpoint.
  rpc_item items[common::kMaxItemFrames];
  const std::size_t count = std::min(frames - 1, common::kMaxItemFrames);
  for (std::size_t i = 0; i < count; ++i) items[i] = item_at();

  const std::size_t status_header = out_.size();
  out_.resize(status_header + 2 * kLocalHeaderSize);
  ReplyFrames reply{&out_};
  std::int32_t status;
  if (name.empty()) {
    status = common::kStatusBadRequest;
  } else if (name.size() > common::kMaxTextLength || name.find('\0') != std::string_view::npos) {
    // No registered name holds a NUL or is this long: compared byte for
    // byte, as on the ZeroMQ endpoint, it names no procedure.
    status = common::kStatusUnknownProcedure;
  } else {
    char procedure[common::kMaxTextLength + 1];
    std::memcpy(procedure, name.data(), name.size());
    procedure[name.size()] = '\0';
    status = call_procedure_items_at(procedure, items, static_cast<int>(count), take_reply_item,
                                     &reply, &clock_ns_);
    const common::ProcedureEntry *entry = common::find_procedure(name);
    wrote_ |= entry == nullptr || entry->writes;  // a procedure of the host's own may write
  }
  if (status != 0) {
    out_.resize(status_header + 2 * kLocalHeaderSize);
    reply.last_header = std::string::npos;
  }
  std::string status_frame;
  common::append_local_header(status_frame, common::kInt32Size,
                              reply.last_header != std::string::npos);
  unsigned char bytes[common::kInt32Size];
  common::encode_int32_le(status, bytes);
  status_frame.append(reinterpret_cast<const char *>(bytes), sizeof bytes);
  out_.replace(status_header, status_frame.size(), status_frame);
  if (reply.last_header != std::string::npos) set_more(out_, reply.last_header, false);
}

std::size_t LocalConnection::answer_all(const char *data, std::size_t size) {
  std::size_t taken = 0;
  // The run of calls begins now: each call's end is the next one's start.
  clock_ns_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  while (!paused() && !store_stopped_) {
    std::size_t end = 0, frames = 0;
    const common::LocalScan scan =
        common::scan_local_message(data + taken, size - taken, common::kMaxRequestFrameSize,
                                   common::kMaxLocalRequestSize, &end, &frames);
    if (scan == common::LocalScan::kTooLarge) {
      too_large_ = true;
      break;
    }
    if (scan == common::LocalScan::kPartial) break;
    answer(data + taken, frames);
    taken += end;
  }
  return taken;
}

void LocalConnection::note_kept(std::size_t before) {
  const std::size_t now = kept();
  kept_bytes_.fetch_add(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(before),
                        std::memory_order_relaxed);
}

// Answers the requests among the bytes just read and keeps the rest.
bool LocalConnection::take(const char *data, std::size_t size) {
  const std::size_t before = kept();
  const bool had_partial = !in_.empty();
  std::size_t taken = 0;
  if (in_.empty()) {
    taken = answer_all(data, size);
    in_.assign(data + taken, size - taken);
  } else {
    in_.append(data, size);
    taken = answer_all(in_.data(), in_.size());
    in_.erase(0, taken);
  }
  note_kept(before);
  // The clock of a request begun runs from its first byte: a client that
  // trickles bytes does not hold its place longer.
  if (!in_.empty() && (!had_partial || taken > 0)) partial_since_ = Clock::now();
  return !too_large_;
}

bool LocalConnection::send_until(std::size_t end, std::vector<int> *fds) {
  while (sent_ < end) {
    ssize_t put;
    if (fds != nullptr) {
      put = platform::send_descriptors(fd_, out_.data() + sent_, end - sent_, fds->data(),
                                       static_cast<int>(fds->size()));
      if (put > 0) {
        for (const int fd : *fds) close(fd);
        fds->clear();
        fds = nullptr;
      }
    } else {
      const iovec buffer{out_.data() + sent_, end - sent_};
      put = platform::write_gathered(fd_, &buffer, 1);
    }
    if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    sent_ += static_cast<std::size_t>(put);
    kept_bytes_.fetch_sub(put, std::memory_order_relaxed);
  }
  return true;
}

bool LocalConnection::flush() {
  // A view's descriptors ride on the first byte of its reply.
  while (!handovers_.empty()) {
    Handover &next = handovers_.front();
    if (!send_until(next.at, nullptr)) return false;
    if (sent_ < next.at) return true;
    const std::size_t end = handovers_.size() > 1 ? handovers_[1].at : out_.size();
    if (!send_until(end, &next.fds)) return false;
    if (!next.fds.empty()) return true;  // nothing taken yet
    handovers_.erase(handovers_.begin());
  }
  if (!send_until(out_.size(), nullptr)) return false;
  if (wants_write()) return true;
  out_.clear();
  sent_ = 0;
  // A large reply (a long list) leaves a large buffer: give it back.
  if (out_.capacity() > 2 * kPauseBytes) out_.shrink_to_fit();
  if (in_.empty() && in_.capacity() > 2 * kPauseBytes) in_.shrink_to_fit();
  return true;
}

bool LocalConnection::on_readable(std::vector<char> &scratch) {
  // A few reads at most, so that one busy client cannot hold its loop.
  for (int round = 0; round < 4 && wants_read(); ++round) {
    // No more than the replies' pause at a time: what a paused client sent
    // beyond it waits in the kernel, not here.
    const std::size_t limit = std::min(scratch.size(), kPauseBytes);
    const ssize_t got = platform::read_some(fd_, scratch.data(), limit);
    if (got == 0) {
      eof_ = true;
      break;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (!take(scratch.data(), static_cast<std::size_t>(got))) return false;
    if (!flush()) return false;
    if (static_cast<std::size_t>(got) < limit) break;
  }
  return flush();
}

void LocalConnection::take_stream() {
  if (!stream_ || paused()) return;
  const std::size_t before = kept();
  stream_->take(out_, sent_ + kPauseBytes);
  note_kept(before);
}

bool LocalConnection::on_stream_ready() {
  take_stream();
  return flush();
}

bool LocalConnection::on_writable() {
  if (!flush()) return false;
  take_stream();
  // Requests that waited for room while the client did not read.
  if (!paused() && !store_stopped_ && !in_.empty()) {
    const std::size_t before = kept();
    const std::size_t taken = answer_all(in_.data(), in_.size());
    in_.erase(0, taken);
    note_kept(before);
    if (too_large_) return false;
    if (!in_.empty()) partial_since_ = Clock::now();
    return flush();
  }
  return true;
}

}  // namespace varstore::vard::local
