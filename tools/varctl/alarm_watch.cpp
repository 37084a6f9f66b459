// watch --alarms: the alarm records of the change stream, read from the
// events endpoint with a subscription that asks for them (flag 2), first
// those that stand, then every transition as it comes.
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "alarm_command.h"
#include "common/alarm_format.h"
#include "exit_status.h"
#include "output.h"
#include "platform/output_state.h"

namespace varstore::varctl {

namespace {

using varstore::alarms::AlarmRecord;

// Subscribes to alarm records over a ZeroMQ DEALER socket and prints them as they arrive, until
// the count is reached, the time is up or an error ends it. watch_alarms finds the endpoint, sends
// the subscribe request and then polls; each message is read whole, and the records packed in its
// third frame go to print_record. Silence is answered with pings, and a subscription the server no
// longer holds is requested again. Socket owns the ZeroMQ handles and must close the socket before
// ending the context, because zmq_ctx_term waits for open sockets.
struct Socket {
  void *context = zmq_ctx_new();
  void *socket = nullptr;
  ~Socket() {
    if (socket != nullptr) zmq_close(socket);
    if (context != nullptr) zmq_ctx_term(context);
  }
};

// Sends the frames as one multipart message: every frame but the last carries ZMQ_SNDMORE. Without
// the flag each frame would arrive as a message of its own.
bool send_frames(void *socket, const std::vector<std::string> &frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (zmq_send(socket, frames[i].data(), frames[i].size(),
                 i + 1 < frames.size() ? ZMQ_SNDMORE : 0) < 0)
      return false;
  }
  return true;
}

// Reads one whole multipart message. It blocks if nothing is waiting, so it is called only after
// the poll reported input. A failed receive ends the loop with the frames read so far, possibly
// none.
std::vector<std::string> receive_frames(void *socket) {
  std::vector<std::string> frames;
  int more = 1;
  while (more != 0) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, socket, 0) < 0) {
      zmq_msg_close(&part);
      break;
    }
    // The bytes are copied before zmq_msg_close releases them.
    frames.emplace_back(static_cast<const char *>(zmq_msg_data(&part)), zmq_msg_size(&part));
    more = zmq_msg_more(&part);
    zmq_msg_close(&part);
  }
  return frames;
}

// Builds the binary parameter frame: a 32-bit 1 at offset 0, the alarm flag at offset 16 and zeros
// elsewhere. The string is made with an explicit size because the zero bytes would otherwise end
// it early.
std::string subscribe_request_parameters() {
  unsigned char p[varstore::events::kParametersWithFlagsSize] = {};
  varstore::events::put_le<std::uint32_t>(p, 1);
  varstore::events::put_le<std::uint32_t>(p + 16, varstore::alarms::kFlagAlarms);
  return std::string(reinterpret_cast<const char *>(p), sizeof(p));
}

void print_record(const AlarmRecord &r, bool json) {
  using namespace varstore::alarms;
  // A record that describes a standing alarm is not a transition, so "current" is printed in place
  // of its cause.
  const bool current = (r.flags & kFlagCurrent) != 0;
  if (json) {
    nlohmann::json line = {{"time", event_time_json(r.time_ns)},
                           {"time_ns", r.time_ns},
                           {"name", std::string(r.name)},
                           {"id", r.id},
                           {"state", std::string(state_word(r.state))},
                           {"condition", std::string(condition_word(r.condition))},
                           {"severity", std::string(severity_word(r.severity))},
                           {"limit", r.limit},
                           {"value", std::string(r.value)},
                           {"cause", current ? "current" : std::string(cause_word(r.cause))},
                           {"shelved", (r.flags & kFlagShelved) != 0},
                           {"out_of_service", (r.flags & kFlagOutOfService) != 0},
                           {"user", std::string(r.user)},
                           {"comment", std::string(r.comment)},
                           {"skipped", r.skipped},
                           {"seq", r.seq}};
    print_json(line);
    return;
  }
  std::ostringstream line;
  line << event_time(r.time_ns) << ' ' << r.name << ' ' << state_word(r.state);
  if (r.condition != Condition::kNone) {
    char limit[32];
    // 17 significant digits are enough to read the same double back, at the price of 0.1 showing
    // as 0.10000000000000001.
    std::snprintf(limit, sizeof limit, "%.17g", r.limit);
    line << ' ' << condition_word(r.condition) << ' ' << limit << ' ' << severity_word(r.severity);
  }
  line << " value " << r.value << " (" << (current ? "current" : cause_word(r.cause)) << ')';
  if ((r.flags & kFlagShelved) != 0) line << " shelved";
  if ((r.flags & kFlagOutOfService) != 0) line << " out of service";
  if (!r.user.empty()) line << " by " << r.user;
  if (!r.comment.empty()) line << ": " << r.comment;
  // endl flushes each line, so a reader behind a pipe sees a record at once.
  std::cout << escape_control(line.str()) << std::endl;
}

}  // namespace

int watch_alarms(Context &context, const StreamOptions &options, long long count, double timeout,
                 bool json) {
  // The socket below is given no CURVE options, so a configured server key would go unused; the
  // command stops instead.
  if (!context.connection.server_key.empty() || !context.connection.server_key_file.empty()) {
    return context.usage("watch --alarms does not take CURVE keys yet; watch on ipc or loopback");
  }
  std::string endpoint = events_endpoint(context, options);
  if (endpoint.empty()) {
    // The default endpoint is used only when the user named no endpoint at all. Otherwise falling
    // back to it could watch a different server from the one asked for.
    if (!context.connection.endpoint.empty() || !options.events_endpoint.empty())
      return context.usage(
          "no events endpoint: the server's endpoint is not ipc; give --events-endpoint");
    char buf[1024];
    if (varc_default_events_endpoint(buf, sizeof buf) <= 0)
      return context.usage("no default events endpoint");
    endpoint = buf;
  }
  Socket s;
  s.socket = zmq_socket(s.context, ZMQ_DEALER);
  // With a linger of 0, messages not yet sent are dropped on close. A subscribe request queued for
  // a server that never answers would otherwise hold up the exit in zmq_ctx_term.
  const int linger = 0;
  zmq_setsockopt(s.socket, ZMQ_LINGER, &linger, sizeof linger);
  if (zmq_connect(s.socket, endpoint.c_str()) != 0) {
    return context.usage("cannot connect to " + endpoint + ": " + zmq_strerror(zmq_errno()));
  }
  // Kept for the whole watch, since the same request is sent again when the subscription is lost.
  std::vector<std::string> subscribe = {"subscribe", subscribe_request_parameters()};
  for (const std::string &p : options.patterns) subscribe.push_back(p);
  if (!send_frames(s.socket, subscribe))
    return context.failure("cannot subscribe", kExitUnreachable);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_heard = Clock::now();
  // zmq_connect can succeed with no server there, so only a first message proves that one answers.
  // Until then the connection timeout applies; afterwards silence leads to pings, not to a
  // failure.
  bool heard = false;
  long long printed = 0;
  const double connect_seconds = context.connection.timeout_seconds;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Tested on every turn, so a steady stream of records cannot outrun the timeout. A timeout of
    // 0 means no limit.
    if (timeout > 0 && elapsed >= timeout) break;
    zmq_pollitem_t item{s.socket, 0, ZMQ_POLLIN, 0};
    // Waits at most half a second, which bounds how late the timeout, a closed output and silence
    // are noticed.
    zmq_poll(&item, 1, 500);
    if ((item.revents & ZMQ_POLLIN) == 0) {
      // With no records there are no writes that would fail, so a reader that has gone away must
      // be looked for here.
      if (varstore::platform::output_closed(STDOUT_FILENO))
        varstore::platform::end_as_broken_pipe();
      const double silent = std::chrono::duration<double>(Clock::now() - last_heard).count();
      if (!heard && silent > connect_seconds)
        return context.failure("no answer from " + endpoint + " in time", kExitUnreachable);
      // After one second of silence a ping goes out on each quiet poll until some message, of
      // whatever type, resets last_heard.
      if (heard && silent > 1) send_frames(s.socket, {"ping"});
      continue;
    }
    const std::vector<std::string> frames = receive_frames(s.socket);
    heard = true;
    last_heard = Clock::now();
    if (frames.empty()) continue;
    const std::string &type = frames[0];
    if (type == "error") {
      // The reason is the text after the first four bytes of the third frame; a shorter or absent
      // frame leaves it empty.
      const std::string reason =
          frames.size() > 2 && frames[2].size() > 4 ? frames[2].substr(4) : "";
      return context.failure("the server refused the subscription: " + reason, kExitUsage);
    }
    // The subscription is no longer in place, so the first request is repeated. The count of
    // printed lines carries on and does not start over.
    if (type == "dropped" || type == "unknown") {
      send_frames(s.socket, subscribe);
      continue;
    }
    if (type != varstore::alarms::kAlarmsMessage || frames.size() < 3) continue;
    // One frame can hold several records; read_record moves offset along and returns false when it
    // can read no more.
    std::size_t offset = 0;
    AlarmRecord r;
    while (varstore::alarms::read_record(frames[2], offset, r)) {
      print_record(r, json);
      // Lines are counted only when a limit is set. With a count of 2 and three records in the
      // frame, the third is not printed.
      if (count > 0 && ++printed >= count) return kExitOk;
    }
  }
  // Only the timeout leads here. It is a failure if a number of lines was asked for and not
  // reached, and a normal end otherwise.
  if (count > 0) {
    std::ostringstream text;
    text << "gave up after " << timeout << " s: " << printed << " of " << count << " lines";
    return context.failure(text.str(), kExitProcedureError);
  }
  return kExitOk;
}

}  // namespace varstore::varctl
