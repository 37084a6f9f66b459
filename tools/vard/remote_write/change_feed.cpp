/*
 * Holds one subscription to the change stream and queues its messages between the stream's thread
 * and the sink's. deliver appends to the queue; take moves the messages out and returns their
 * bytes through release, which makes room in the window. gate_ covers the calls into the module
 * and lock_ covers the queue, so a delivery does not wait for gate_.
 */
#include "change_feed.h"

#include "common/event_format.h"
#include "varstore/varstore.h"

namespace varstore::vard::remote_write {

ChangeFeed::ChangeFeed(int64_t window_bytes) : window_bytes_(window_bytes) {}

ChangeFeed::~ChangeFeed() {
  std::lock_guard gate(gate_);
  if (!stopping_ && handle_ > 0) entries_.close(handle_);
  handle_ = 0;
}

bool ChangeFeed::open(std::string *error) {
  std::lock_guard gate(gate_);
  if (stopping_) {
    *error = "vard is stopping";
    return false;
  }
  if (!entries_.bound()) entries_ = find_stream_entries();
  if (!entries_.bound()) {
    *error = std::string("the remote-call module (") + VARSTORE_RPC_MODULE +
             ") serves no change stream in process";
    return false;
  }
  if (handle_ > 0) entries_.close(handle_);
  handle_ = 0;
  {
    std::lock_guard guard(lock_);
    pending_.clear();
  }
  // Token 1, no interval, no deadband, no pattern: every change of every
  // variable.
  std::string parameters(events::kParametersSize, '\0');
  events::put_le<uint32_t>(reinterpret_cast<unsigned char *>(parameters.data()), 1);
  const rpc_item request{parameters.data(), static_cast<int>(parameters.size())};
  const rpc_stream_sink sink{&ChangeFeed::deliver, this, window_bytes_};
  // lock_ is not held here, because a refusal's error message can arrive through deliver before
  // this call returns.
  const int64_t handle = entries_.open(&request, 1, &sink, nullptr);
  if (handle <= 0) {
    std::lock_guard guard(lock_);
    std::string why;
    for (const FeedMessage &m : pending_) {
      // The text starts after the payload's first four bytes; the last error queued wins.
      if (m.type == events::kError && m.payload.size() > 4) why = ": " + m.payload.substr(4);
    }
    pending_.clear();
    *error =
        "the change stream refused the remote-write sink (" + std::to_string(handle) + ")" + why;
    return false;
  }
  handle_ = handle;
  return true;
}

int ChangeFeed::deliver(void *ctx, const char *type, uint64_t run_id, const void *payload,
                        int size) {
  auto *feed = static_cast<ChangeFeed *>(ctx);
  std::lock_guard guard(feed->lock_);
  feed->pending_.push_back(
      {type, run_id,
       std::string(static_cast<const char *>(payload), payload != nullptr && size > 0 ? size : 0)});
  feed->ready_.notify_all();
  return 0;
}

void ChangeFeed::take(std::vector<FeedMessage> *out, std::chrono::milliseconds most) {
  int64_t bytes = 0;
  {
    std::unique_lock lock(lock_);
    // woken_ is a flag, so a wake that comes before the wait still ends it.
    ready_.wait_for(lock, most, [&] { return woken_ || !pending_.empty(); });
    woken_ = false;
    for (FeedMessage &m : pending_) {
      bytes += static_cast<int64_t>(m.payload.size());
      out->push_back(std::move(m));
    }
    pending_.clear();
  }
  // Runs after lock_ is dropped: open takes lock_ while holding gate_, and the opposite order here
  // could deadlock.
  release(bytes);
}

void ChangeFeed::release(int64_t bytes) {
  std::lock_guard gate(gate_);
  if (stopping_ || bytes <= 0) return;
  if (handle_ > 0) entries_.release(handle_, bytes);
}

void ChangeFeed::wake() {
  std::lock_guard guard(lock_);
  woken_ = true;
  ready_.notify_all();
}

void ChangeFeed::store_stopping() {
  // Waits for an entry call in progress to end, so none is running once this returns.
  std::lock_guard gate(gate_);
  stopping_ = true;
}

}  // namespace varstore::vard::remote_write
