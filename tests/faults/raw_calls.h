// Raw ZeroMQ calls of vard's remote procedures from a DEALER, frame by
// frame as another language would make them, for the tests that attack vard.
#ifndef VARSTORE_TESTS_FAULTS_RAW_CALLS_H
#define VARSTORE_TESTS_FAULTS_RAW_CALLS_H

#include <climits>
#include <cstdint>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "../support/memory_bounds.h"

namespace faults {

using Frames = std::vector<std::string>;

using memory_bounds::kFreedMemoryGoesBack;
using memory_bounds::kMarginFactor;
using memory_bounds::kMemoryIsTheServers;
using memory_bounds::kUnderAddressSanitizer;

inline std::string i32(int32_t v) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  return f;
}

inline int32_t int_of(const std::string &f) {
  if (f.size() != 4) return INT32_MIN;
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<unsigned char>(f[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

inline zmq::socket_t dealer(zmq::context_t &context, const std::string &endpoint) {
  zmq::socket_t s(context, zmq::socket_type::dealer);
  s.set(zmq::sockopt::linger, 0);
  s.set(zmq::sockopt::rcvtimeo, 10000);
  s.set(zmq::sockopt::sndtimeo, 10000);
  s.connect(endpoint);
  return s;
}

// Sends one message; `wait` false: parts that cannot be queued at once are
// dropped, as a client that does not care would do.
inline void send(zmq::socket_t &s, const Frames &frames, bool wait = true) {
  for (size_t i = 0; i < frames.size(); ++i) {
    zmq::message_t part(frames[i].data(), frames[i].size());
    auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    if (!wait) flags = flags | zmq::send_flags::dontwait;
    if (!s.send(part, flags)) return;
  }
}

// A REQ-style call from a DEALER: the empty delimiter, then the frames;
// the reply without its delimiter, or empty when none came.
inline Frames call(zmq::socket_t &s, const Frames &request) {
  Frames frames = {""};
  frames.insert(frames.end(), request.begin(), request.end());
  send(s, frames);
  Frames reply;
  for (;;) {
    zmq::message_t part;
    if (!s.recv(part)) return {};
    reply.emplace_back(static_cast<const char *>(part.data()), part.size());
    if (!part.more()) break;
  }
  if (reply.empty() || !reply[0].empty()) return {};
  reply.erase(reply.begin());
  return reply;
}

}  // namespace faults

#endif
