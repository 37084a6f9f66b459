/*
 * Hands stream messages to a host's function and limits how many bytes it may hold at once.
 * HostSink adds to a count shared with HostWindows, and release takes bytes off it by handle. The
 * mutex guards only the map; the count is atomic and jointly owned, so a release that has found it
 * can finish even while the sink is being destroyed.
 */
#include "stream/host_sink.h"

#include <algorithm>
#include <cstring>

namespace varstore::rpc {

HostWindows::Count HostWindows::add(std::int64_t handle) {
  auto count = std::make_shared<std::atomic<std::int64_t>>(0);
  std::lock_guard lock(mutex_);
  counts_[handle] = count;
  return count;
}

void HostWindows::erase(std::int64_t handle) {
  std::lock_guard lock(mutex_);
  counts_.erase(handle);
}

bool HostWindows::release(std::int64_t handle, std::int64_t bytes) {
  Count count;
  {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(handle);
    if (found == counts_.end()) return false;
    count = found->second;
  }
  if (bytes <= 0) return true;
  // Never below zero: a host that hands back more than it got gains no room.
  std::int64_t held = count->load(std::memory_order_relaxed);
  while (!count->compare_exchange_weak(held, std::max<std::int64_t>(held - bytes, 0),
                                       std::memory_order_release, std::memory_order_relaxed)) {
  }
  return true;
}

HostSink::HostSink(const rpc_stream_sink &sink, HostWindows &windows, std::int64_t handle)
    : sink_(sink),
      window_(sink.window_bytes > 0 ? sink.window_bytes : kDefaultWindow),
      windows_(windows),
      handle_(handle),
      held_(windows.add(handle)) {}

HostSink::~HostSink() {
  windows_.erase(handle_);
}

bool HostSink::deliver(std::string_view type, std::uint64_t run_id, const std::string *payload) {
  // The type as a C string: the names are short and few.
  char name[16] = {};
  std::memcpy(name, type.data(), std::min(type.size(), sizeof(name) - 1));
  const int size = payload != nullptr ? static_cast<int>(payload->size()) : 0;
  // Counted before the call, since the host may release from within deliver: a release coming
  // first would stop at zero, and the later addition would never be taken off.
  held_->fetch_add(size, std::memory_order_relaxed);
  // Never a null payload: a host may copy it with memcpy whatever its size.
  static const char kNone[1] = {};
  return sink_.deliver(sink_.ctx, name, run_id, payload != nullptr ? payload->data() : kNone,
                       size) == 0;
}

// The window is checked before the message is added, so one message may overshoot it: with a
// window of 100 and 100 held, 50 more bytes still go out, and at 150 the next send is kFull.
Sink::Sent HostSink::send(std::string_view type, std::uint64_t run_id, const std::string *payload) {
  if (held_->load(std::memory_order_acquire) > window_) return Sent::kFull;
  return deliver(type, run_id, payload) ? Sent::kOk : Sent::kGone;
}

std::size_t HostSink::held() const {
  return static_cast<std::size_t>(std::max<std::int64_t>(held_->load(), 0));
}

// Sent whatever the window says, and the host's answer is ignored.
void HostSink::last_word(std::string_view type, std::uint64_t run_id, std::int64_t) {
  deliver(type, run_id, nullptr);
}

}  // namespace varstore::rpc
