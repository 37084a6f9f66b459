#include "transport/connection_guard.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "common/connection_cap.h"

namespace varstore::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// Connections that went away free memory that the allocator keeps unless it
// is told.  The memory is freed after the event: the front frees what it
// kept for a client once it finds the client gone (it offers kept replies
// at least every 256 ms), ZeroMQ its queues as it closes the connection.
// So the memory is handed back once no connection has gone for kTrimDelay,
// and at least every kTrimInterval while they keep going.
constexpr auto kTrimDelay = std::chrono::milliseconds(1000);
constexpr auto kTrimInterval = std::chrono::seconds(5);
constexpr auto kReportInterval = std::chrono::seconds(10);

}  // namespace

bool receive_monitor_event(zmq::socket_t &monitor, std::uint16_t &event, std::int32_t &value) {
  zmq::message_t head;
  zmq::message_t address;
  for (;;) {
    if (zmq_msg_recv(head.handle(), monitor.handle(), 0) >= 0) break;
    if (errno != EINTR) return false;
  }
  while (head.more()) {
    if (zmq_msg_recv(address.handle(), monitor.handle(), 0) >= 0) {
      if (!address.more()) break;
    } else if (errno != EINTR) {
      return false;
    }
  }
  if (head.size() < 6) return true;  // not an event: ignored
  std::memcpy(&event, head.data(), 2);
  std::memcpy(&value, static_cast<const char *>(head.data()) + 2, 4);
  return true;
}

int connection_cap_for(long descriptor_limit, int wanted) {
  return common::connection_cap_for(descriptor_limit, wanted);
}

void guard_connections(zmq::socket_t &monitor, int cap) {
  std::unordered_set<int> open;
  std::uint64_t refused = 0;
  bool freed = false;
  Clock::time_point first_freed;  // the first disconnect since the last trim
  Clock::time_point trim_at;
  Clock::time_point last_report;
  std::uint16_t event = 0;
  std::int32_t fd = -1;
  for (;;) {
    int timeout_ms = -1;
    if (freed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(trim_at, first_freed + kTrimInterval) - Clock::now());
      timeout_ms = static_cast<int>(std::max<long long>(0, left.count()) + 1);
    }
    zmq_pollitem_t item{monitor.handle(), 0, ZMQ_POLLIN, 0};
    const int ready = zmq_poll(&item, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    event = 0;
    if (ready > 0 && !receive_monitor_event(monitor, event, fd)) return;
    if (event == ZMQ_EVENT_ACCEPTED) {
      open.insert(fd);
      if (static_cast<int>(open.size()) > cap) {
        // ZeroMQ closes it on its side and reports it disconnected.
        shutdown(fd, SHUT_RDWR);
        ++refused;
        const Clock::time_point now = Clock::now();
        if (now - last_report >= kReportInterval) {
          std::fprintf(stderr,
                       "varstore-rpc: %d connections are open, the most the server keeps; "
                       "closing new ones (%llu so far)\n",
                       cap, static_cast<unsigned long long>(refused));
          std::fflush(stderr);
          last_report = now;
        }
      }
    } else if (event == ZMQ_EVENT_DISCONNECTED) {
      open.erase(fd);
      const Clock::time_point now = Clock::now();
      if (!freed) first_freed = now;
      freed = true;
      trim_at = now + kTrimDelay;
    }
    const Clock::time_point now = Clock::now();
    if (freed && (now >= trim_at || now >= first_freed + kTrimInterval)) {
      malloc_trim(0);
      freed = false;
    }
  }
}

}  // namespace varstore::rpc
