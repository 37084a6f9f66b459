#include "local_stream.h"

#include <deque>

#include "common/local_frames.h"
#include "varstore/varstore.h"

namespace varstore::vard::local {

namespace {

void frame_stream_message(std::string &out, std::string_view type, std::uint64_t run_id,
                          std::string_view payload, bool with_payload) {
  char id[8];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(run_id >> (8 * i));
  common::append_local_frame(out, type, true);
  common::append_local_frame(out, std::string_view(id, sizeof id), with_payload);
  if (with_payload) common::append_local_frame(out, payload, false);
}

// The messages of the stream that carry no payload frame (the engine hands
// them with an empty payload).
bool bare(std::string_view type) {
  return type == "stopped" || type == "dropped" || type == "alive" || type == "unknown";
}

}  // namespace

void StreamInbox::post(std::uint64_t key) {
  {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
  }
  bell_.ring();
}

std::vector<std::uint64_t> StreamInbox::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> keys;
  keys.swap(keys_);
  return keys;
}

bool is_stream_request(std::string_view type) {
  return type == "subscribe" || type == "ping" || type == "bye";
}

struct LocalSubscription::Outbox {
  StreamInbox *inbox;
  std::uint64_t key;
  std::mutex mutex;
  std::string bytes;  // framed messages, not yet in the connection's output
  // Of each message: its framed bytes, and the payload's that the stream
  // counts against the window.
  std::deque<std::pair<std::size_t, std::size_t>> sizes;
  bool posted = false;
  bool delivered = false;  // a message came since the last subscribe
  std::uint64_t run_id = 0;
};

LocalSubscription::LocalSubscription(const StreamEntries &entries, StreamInbox &inbox,
                                     std::uint64_t key, std::string peer)
    : entries_(entries), peer_(std::move(peer)), box_(std::make_unique<Outbox>()) {
  box_->inbox = &inbox;
  box_->key = key;
}

LocalSubscription::~LocalSubscription() {
  close_subscription();
}

void LocalSubscription::close_subscription() {
  // Once close returns, deliver is not called again for the handle.
  if (handle_ > 0 && entries_.bound()) entries_.close(handle_);
  handle_ = 0;
}

int LocalSubscription::deliver(void *ctx, const char *type, std::uint64_t run_id,
                               const void *payload, int size) {
  auto *box = static_cast<Outbox *>(ctx);
  const std::string_view name(type);
  bool post = false;
  {
    std::lock_guard lock(box->mutex);
    const std::size_t before = box->bytes.size();
    const std::size_t payload_size =
        payload != nullptr && size > 0 ? static_cast<std::size_t>(size) : 0;
    frame_stream_message(box->bytes, name, run_id,
                         std::string_view(static_cast<const char *>(payload), payload_size),
                         payload_size > 0 || !bare(name));
    box->sizes.emplace_back(box->bytes.size() - before, payload_size);
    box->run_id = run_id;
    box->delivered = true;
    post = !box->posted;
    box->posted = true;
  }
  if (post) box->inbox->post(box->key);
  return 0;
}

void LocalSubscription::request(std::string_view type, const rpc_item *items, int count,
                                std::string &out) {
  std::uint64_t run_id = 0;
  {
    std::lock_guard lock(box_->mutex);
    run_id = box_->run_id;
  }
  if (type == "bye") {
    close_subscription();
    return;
  }
  if (type == "ping") {
    frame_stream_message(out, handle_ > 0 ? "alive" : "unknown", run_id, {}, false);
    return;
  }
  // A subscribe replaces the subscription this connection holds.
  close_subscription();
  if (!entries_.bound()) {
    unsigned char code[4];
    common::encode_int32_le(VAR_ERR_UNAVAILABLE, code);
    frame_stream_message(
        out, "error", run_id,
        std::string(reinterpret_cast<const char *>(code), 4) + "this server has no change stream",
        true);
    return;
  }
  {
    std::lock_guard lock(box_->mutex);
    box_->delivered = false;
  }
  const rpc_stream_sink sink{&LocalSubscription::deliver, box_.get(), 0};
  const std::int64_t handle = entries_.open(items, count, &sink, peer_.c_str());
  if (handle > 0) {
    handle_ = handle;
    return;
  }
  bool told = false;
  {
    std::lock_guard lock(box_->mutex);
    told = box_->delivered;
  }
  if (!told) {
    // Refused without a word of the stream's own: say it as the events
    // endpoint would.
    unsigned char code[4];
    common::encode_int32_le(static_cast<std::int32_t>(handle), code);
    frame_stream_message(out, "error", run_id,
                         std::string(reinterpret_cast<const char *>(code), 4) +
                             (handle == VAR_ERR_UNAVAILABLE ? "too many subscribers; try later"
                                                            : "malformed subscribe request"),
                         true);
  }
}

bool LocalSubscription::waiting() const {
  std::lock_guard lock(box_->mutex);
  return !box_->sizes.empty();
}

bool LocalSubscription::take(std::string &out, std::size_t limit) {
  std::int64_t taken = 0;
  bool left = false;
  {
    std::lock_guard lock(box_->mutex);
    std::size_t at = 0;
    while (!box_->sizes.empty() && out.size() < limit) {
      const auto [framed, counted] = box_->sizes.front();
      out.append(box_->bytes, at, framed);
      at += framed;
      taken += static_cast<std::int64_t>(counted);
      box_->sizes.pop_front();
    }
    box_->bytes.erase(0, at);
    left = !box_->sizes.empty();
    box_->posted = false;
  }
  // The bytes that left the outbox are off the stream's window: they are
  // the connection's own output now, held to its bound.
  if (taken > 0 && handle_ > 0 && entries_.bound()) entries_.release(handle_, taken);
  return left;
}

}  // namespace varstore::vard::local
