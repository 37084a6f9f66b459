/*
 * Connects the thread of one event stream to the change stream's engine through a shared mailbox.
 * open() subscribes, the engine then calls Mailbox::deliver to queue messages, take() moves them
 * out and release() reports the bytes back. One lock guards the queue and the flag that waker()
 * sets. Calls into the engine are made under a pass of the store gate. A refusal by the engine
 * does not make open() fail: it arrives as an error message in the queue.
 */
#include "live_subscription.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/event_format.h"
#include "stream_entries.h"
#include "varstore/varstore.h"

namespace varstore::vard::http {

struct LiveSubscription::Mailbox {
  static int deliver(void *ctx, const char *type, std::uint64_t run_id, const void *payload,
                     int size) {
    auto *box = static_cast<Mailbox *>(ctx);
    std::lock_guard lock(box->lock);
    // A client that left: the engine forgets the subscription at once.
    if (box->left) return 1;
    // Only the step from empty to not empty needs a wake: take() empties the whole queue under the
    // same lock and does not sleep while anything is pending.
    const bool first = box->pending.empty();
    box->pending.push_back({type, run_id,
                            std::string(static_cast<const char *>(payload),
                                        size > 0 ? static_cast<std::size_t>(size) : 0)});
    if (first) box->ready.notify_all();
    return 0;
  }

  std::mutex lock;
  std::condition_variable ready;
  std::vector<StreamMessage> pending;  // guarded by lock
  bool left = false;                   // guarded by lock
  rpc_stream_sink sink{};
};

namespace {

// Mailboxes that the engine may still deliver to while the store stops: kept
// until the process ends (a few, of a few hundred bytes).
std::mutex orphans_lock;
std::vector<std::shared_ptr<void>> orphans;

// The payload is the code in the first 4 bytes, then the reason as plain text.
StreamMessage refusal(std::int32_t code, const std::string &reason) {
  std::string payload(4, '\0');
  events::put_le(reinterpret_cast<unsigned char *>(payload.data()), code);
  return {std::string(events::kError), 0, payload + reason};
}

}  // namespace

LiveSubscription::LiveSubscription(const StreamFilter &filter, const std::string &peer,
                                   StoreGate &gate, std::int64_t window)
    : filter_(filter), peer_(peer), gate_(gate), mailbox_(std::make_shared<Mailbox>()) {
  // The sink holds a plain pointer to the mailbox, so the mailbox must live for as long as the
  // engine may deliver.
  mailbox_->sink = {&Mailbox::deliver, mailbox_.get(), window};
}

std::unique_ptr<LiveSubscription> LiveSubscription::open(const StreamFilter &filter,
                                                         const std::string &peer, StoreGate &gate,
                                                         std::string *error, std::int64_t window) {
  StoreGate::Pass pass(gate);
  if (!pass || stream_entries() == nullptr) {
    *error = pass ? "the remote-call module serves no change stream to vard's own front ends"
                  : "vard is stopping";
    return nullptr;
  }
  std::unique_ptr<LiveSubscription> sub(new LiveSubscription(filter, peer, gate, window));
  sub->subscribe();
  return sub;
}

void LiveSubscription::subscribe() {
  std::vector<std::string> frames = {
      events::subscribe_parameters(0, filter_.interval_ms, filter_.deadband, 0)};
  frames.insert(frames.end(), filter_.patterns.begin(), filter_.patterns.end());
  std::vector<rpc_item> request;
  for (const std::string &frame : frames) {
    // Each item points into a string of frames, so frames must stay unchanged until the open call
    // below has returned.
    request.push_back({frame.data(), static_cast<int>(frame.size())});
  }
  handle_ = stream_entries()->open(request.data(), static_cast<int>(request.size()),
                                   &mailbox_->sink, peer_.empty() ? nullptr : peer_.c_str());
  if (handle_ > 0) return;
  // Refused: the engine said why in an "error" message, as a rule.
  std::lock_guard lock(mailbox_->lock);
  // An error message is made up only when the engine left none, so that after a refusal take() has
  // something to return instead of running into its timeout.
  bool told = false;
  for (const StreamMessage &m : mailbox_->pending) told = told || m.type == events::kError;
  if (!told) {
    mailbox_->pending.push_back(
        refusal(handle_ < 0 ? static_cast<std::int32_t>(handle_) : VAR_ERR_UNAVAILABLE,
                "the change stream refused the subscription"));
  }
}

void LiveSubscription::unsubscribe() {
  // A subscription whose sink said that its client left is forgotten by
  // then; closing it again is harmless.
  if (handle_ > 0) stream_entries()->close(handle_);
  handle_ = 0;
}

LiveSubscription::~LiveSubscription() {
  if (handle_ <= 0) return;
  {
    StoreGate::Pass pass(gate_);
    if (pass) {
      unsubscribe();
      return;
    }
  }
  // The store stops: the engine may still deliver its last messages here.
  std::lock_guard lock(orphans_lock);
  // This reference keeps the sink's pointer valid once mailbox_ is destroyed with the
  // subscription.
  orphans.push_back(mailbox_);
}

bool LiveSubscription::reopen(std::string *error) {
  StoreGate::Pass pass(gate_);
  if (!pass) {
    *error = "vard is stopping";
    return false;
  }
  // The order matters: the old subscription is closed before its messages are cleared, and
  // clearing after subscribe() would throw away the first messages of the new one.
  unsubscribe();
  {
    std::lock_guard lock(mailbox_->lock);
    mailbox_->pending.clear();
  }
  subscribe();
  // True says only that the gate gave a pass; a refusal by the engine waits in the mailbox as an
  // error message.
  return true;
}

void LiveSubscription::take(std::vector<StreamMessage> *out, int timeout_ms) {
  Mailbox &box = *mailbox_;
  std::unique_lock lock(box.lock);
  box.ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [&box] { return box.left || !box.pending.empty(); });
  for (StreamMessage &m : box.pending) out->push_back(std::move(m));
  box.pending.clear();
}

void LiveSubscription::release(std::int64_t bytes) {
  if (handle_ <= 0 || bytes <= 0) return;
  StoreGate::Pass pass(gate_);
  if (pass) stream_entries()->release(handle_, bytes);
}

std::function<void()> LiveSubscription::waker() const {
  // The lambda shares ownership of the mailbox, so it may run after the LiveSubscription is
  // destroyed.
  return [box = mailbox_] {
    std::lock_guard lock(box->lock);
    box->left = true;
    box->ready.notify_all();
  };
}

bool LiveSubscription::client_left() const {
  std::lock_guard lock(mailbox_->lock);
  return mailbox_->left;
}

}  // namespace varstore::vard::http
