/*
 * Keeps, per client, a count of the large-reply bytes that ZeroMQ holds. admit() raises it and
 * ties it to the reply's last frame through a Mark, release() lowers it when that frame is freed,
 * and refused() lowers it at once after a failed send.
 */
#include "calls/large_replies.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace varstore::rpc {

namespace {

// Clients remembered before the ones with nothing in ZeroMQ are forgotten.
constexpr std::size_t kSweepAt = 256;

}  // namespace

void LargeReplies::release(void *, void *hint) {
  Mark *mark = static_cast<Mark *>(hint);
  // Subtracted before the mark is destroyed, since the mark may hold the last share of the flight.
  if (mark->counted) mark->flight->bytes.fetch_sub(mark->bytes, std::memory_order_release);
  mark->~Mark();
  std::free(hint);
}

bool LargeReplies::admit(const std::string &client, Message &reply, std::size_t bytes) {
  last_ = nullptr;
  if (flights_.size() >= kSweepAt) sweep();
  std::shared_ptr<Flight> &flight = flights_[client];
  if (!flight) flight = std::make_shared<Flight>();
  if (flight->bytes.load(std::memory_order_acquire) > 0) return false;

  // The last frame is copied behind a mark, which its release reads.
  zmq::message_t &tail = reply.back();
  void *block = std::malloc(sizeof(Mark) + tail.size() + 1);
  if (block == nullptr) return false;  // kept, and offered again later
  Mark *mark = new (block) Mark{flight, static_cast<std::int64_t>(bytes), true};
  char *data = static_cast<char *>(block) + sizeof(Mark);
  std::memcpy(data, tail.data(), tail.size());
  zmq::message_t marked(data, tail.size(), &LargeReplies::release, mark);
  // If an earlier admit was refused, this drops the old marked frame, whose cleared counted flag
  // stops a second subtraction.
  tail = std::move(marked);
  flight->bytes.fetch_add(mark->bytes, std::memory_order_relaxed);
  last_ = mark;
  return true;
}

void LargeReplies::refused() {
  if (last_ == nullptr) return;
  last_->counted = false;
  last_->flight->bytes.fetch_sub(last_->bytes, std::memory_order_relaxed);
  last_ = nullptr;
}

void LargeReplies::sweep() {
  for (auto it = flights_.begin(); it != flights_.end();) {
    // Each mark shares its flight, so a use count of 1 means that only the map still holds it.
    const bool unused =
        it->second.use_count() == 1 && it->second->bytes.load(std::memory_order_acquire) == 0;
    it = unused ? flights_.erase(it) : std::next(it);
  }
}

}  // namespace varstore::rpc
