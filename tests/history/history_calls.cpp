/*
 * Drives the archive's procedures over one ZeroMQ DEALER socket, blocking until a reply or a
 * timeout. Numbers travel as little-endian frames, call() trades one request for one reply, and
 * the typed wrappers decode that reply in order, stopping at the first status or result that is
 * not zero. The helpers that wait and count are built on range(). Requests carry no id, so replies
 * are matched by order alone and calls on one object must run one after another.
 */
#include "history_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/procedure_catalog.h"
#include "common/wire_format.h"

namespace varstore::testing {

std::string int32_frame(std::int32_t v) {
  std::string f(common::kInt32Size, '\0');
  common::encode_int32_le(v, reinterpret_cast<unsigned char *>(f.data()));
  return f;
}

std::string real_frame(double v) {
  std::string f(common::kRealSize, '\0');
  common::encode_real_le(v, reinterpret_cast<unsigned char *>(f.data()));
  return f;
}

// A frame of another size gives INT32_MIN, which no caller takes for success, instead of a read
// past the frame's end.
std::int32_t int32_of(const std::string &frame) {
  return frame.size() == 4
             ? common::decode_int32_le(reinterpret_cast<const unsigned char *>(frame.data()))
             : INT32_MIN;
}

double real_of(const std::string &frame) {
  return frame.size() == 8
             ? common::decode_real_le(reinterpret_cast<const unsigned char *>(frame.data()))
             : -1e300;
}

HistoryCalls::HistoryCalls(const std::string &endpoint)
    : socket_(context_, zmq::socket_type::dealer) {
  // Without this, closing the context could block on requests still queued for a server that a
  // test has stopped.
  socket_.set(zmq::sockopt::linger, 0);
  // In milliseconds; when it runs out, recv gives nothing and call() returns no frames.
  socket_.set(zmq::sockopt::rcvtimeo, 60000);
  socket_.connect(endpoint);
}

// Sends an empty delimiter, the procedure's name and the items as one multipart message. The last
// part must go without sndmore or the message never leaves; with no items, that part is the name.
Frames HistoryCalls::call(const std::string &procedure, const Frames &items) {
  socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
  socket_.send(zmq::buffer(procedure),
               items.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
  for (std::size_t i = 0; i < items.size(); ++i) {
    socket_.send(zmq::buffer(items[i]),
                 i + 1 < items.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  Frames frames;
  bool more = true;
  while (more) {
    zmq::message_t m;
    // ZeroMQ delivers a multipart message whole, so a timeout strikes before the first frame and
    // no half-read reply is left behind.
    if (!socket_.recv(m)) return {};
    frames.push_back(m.to_string());
    more = m.more();
  }
  frames.erase(frames.begin());  // the delimiter
  return frames;
}

HistoryRange HistoryCalls::range(const std::string &name, double from, double to, int points,
                                 int limit) {
  const Frames r = call("history_range", {name, real_frame(from), real_frame(to),
                                          int32_frame(points), int32_frame(limit)});
  HistoryRange out;
  if (r.empty()) {
    ADD_FAILURE() << "no reply to history_range";
    return out;
  }
  // A refused request is answered by the status alone, and a failed one by status and result, so
  // each later frame is read only after the one before it proved zero.
  out.status = int32_of(r[0]);
  if (out.status != 0) return out;
  out.result = int32_of(r[1]);
  if (out.result != 0) return out;
  EXPECT_GE(r.size(), 5u);
  out.type = int32_of(r[2]);
  out.next = real_of(r[3]);
  const std::int32_t count = int32_of(r[4]);
  // Five leading frames, then seven for each point: two points make 5 + 14 = 19 frames.
  EXPECT_EQ(r.size(), 5 + 7 * static_cast<std::size_t>(count));
  // Bounded by the frames received and not by count, so a wrong count fails the check above
  // without reading out of range.
  for (std::size_t at = 5; at + 7 <= r.size(); at += 7) {
    out.points.push_back({real_of(r[at]), int32_of(r[at + 1]), int32_of(r[at + 2]),
                          real_of(r[at + 3]), real_of(r[at + 4]), real_of(r[at + 5]), r[at + 6]});
  }
  return out;
}

HistoryAt HistoryCalls::at(const std::string &name, double time) {
  const Frames r = call("history_at", {name, real_frame(time)});
  HistoryAt out;
  if (r.empty()) {
    ADD_FAILURE() << "no reply to history_at";
    return out;
  }
  out.status = int32_of(r[0]);
  if (out.status != 0) return out;
  out.result = int32_of(r[1]);
  if (out.result != 0) return out;
  EXPECT_EQ(r.size(), 5u);
  out.time = real_of(r[2]);
  out.type = int32_of(r[3]);
  out.value = r[4];
  return out;
}

std::map<std::string, std::string> HistoryCalls::status() {
  const Frames r = call("history_status", {});
  std::map<std::string, std::string> out;
  if (r.size() < 3 || int32_of(r[0]) != 0 || int32_of(r[1]) != 0) {
    ADD_FAILURE() << "history_status failed";
    return out;
  }
  // Name and value alternate from frame 3 on; a last name without a value is left out.
  for (std::size_t at = 3; at + 2 <= r.size(); at += 2) out[r[at]] = r[at + 1];
  return out;
}

HistoryRange HistoryCalls::wait_for(const std::string &name, const std::string &last) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  HistoryRange r;
  do {
    // Asks for the whole last day, raw, and compares the text of the newest sample only: a value
    // already followed by another is not noticed.
    r = range(name, -86400, 0);
    if (r.status == 0 && r.result == 0 && !r.points.empty() && r.points.back().last == last)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  // Records the failure but does not end the test; the caller gets the last reply, which may hold
  // no points.
  ADD_FAILURE() << "the archive's last sample of " << name << " is not " << last << " (status "
                << r.status << ", result " << r.result << ", " << r.points.size() << " samples)";
  return r;
}

void HistoryCalls::set(const std::string &name, const std::string &value) {
  const Frames r = call("set_var", {name, value});
  // Guards the read of r[1], also when no reply came. A failed ASSERT leaves this function only,
  // and the calling test goes on.
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(int32_of(r[1]), 0) << "set_var " << name << " " << value;
}

HistoryCalls::Counted HistoryCalls::counted(const std::string &name, double after) {
  Counted out;
  for (const HistoryPoint &p : range(name, -86400, 0).points) {
    if (p.time <= after) continue;
    out.values.push_back(p.last);
    // A sample stands for itself and the writes it skipped: samples with skipped 0 and 3 make 1 +
    // 4 = 5.
    out.stood_for += 1 + p.skipped;
  }
  return out;
}

void HistoryCalls::create(const std::string &name, const std::string &initval, int persist) {
  const Frames r = call("create_var", {name, "", initval, int32_frame(persist)});
  ASSERT_GE(r.size(), 2u);
  ASSERT_EQ(int32_of(r[1]), 0) << "create_var " << name;
}

}  // namespace varstore::testing
