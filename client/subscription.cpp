#include "subscription.h"

#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client_handle.h"
#include "common/endpoint_rule.h"
#include "common/event_format.h"
#include "context.h"
#include "curve_keys.h"
#include "folder_guard.h"
#include "platform/environment.h"

namespace events = varstore::events;

namespace {

using varstore::client::close_socket;
using varstore::client::now_ms;

// A subscribe that got no answer is sent again after this long; a quiet
// connection is pinged once, and one silent far beyond the server's
// heartbeat (2 s) is given up and made afresh.
constexpr long long kResubscribeMs = 2000;
constexpr long long kPingAfterMs = 1000;
constexpr long long kSilenceLimitMs = 7000;
constexpr long long kRetryAfterRefusalMs = 1000;
constexpr long long kWaitStepMs = 200;
// Messages queued on the subscriber's side; beyond, the server conflates.
constexpr int kReceiveQueue = 64;
constexpr std::int64_t kMaxMessage = 1 << 20;

constexpr int kMonitoredEvents =
    ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
    ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

std::atomic<unsigned long> monitor_counter{0};
std::atomic<std::uint32_t> token_counter{0};

void copy_text(char *field, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

bool read_message(void *socket, std::vector<std::string> &frames) {
  frames.clear();
  for (;;) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&part);
      return !frames.empty();
    }
    frames.emplace_back(static_cast<const char *>(zmq_msg_data(&part)), zmq_msg_size(&part));
    const bool more = zmq_msg_more(&part) != 0;
    zmq_msg_close(&part);
    if (!more) return true;
  }
}

}  // namespace

varc_subscription::varc_subscription(std::string endpoint_, int timeout_ms,
                                     varstore::client::CurveSettings curve,
                                     std::vector<std::string> patterns, double deadband,
                                     int interval_ms, unsigned flags)
    : endpoint(std::move(endpoint_)),
      timeout_ms_(timeout_ms),
      curve_(std::move(curve)),
      patterns_(std::move(patterns)),
      deadband_(deadband),
      interval_ms_(interval_ms),
      flags_(flags) {
  context_ = varstore::client::acquire_context();
}

varc_subscription::~varc_subscription() {
  if (socket_ != nullptr && (phase_ == Phase::kSnapshot || phase_ == Phase::kLive)) {
    send_simple(events::kBye.data());
  }
  close_sockets();
  if (context_ != nullptr) varstore::client::release_context();
  volatile char *bytes = curve_.client_secret.data();
  for (std::size_t i = 0; i < curve_.client_secret.size(); ++i) bytes[i] = 0;
}

void varc_subscription::close_sockets() {
  if (socket_ != nullptr && monitor_ != nullptr) zmq_socket_monitor(socket_, nullptr, 0);
  close_socket(monitor_);
  close_socket(socket_);
  connected_ = false;
}

int varc_subscription::open() {
  if (context_ == nullptr) {
    error = "cannot make a ZeroMQ context";
    return VARC_ERR_SYSTEM;
  }
  socket_ = zmq_socket(context_, ZMQ_DEALER);
  if (socket_ == nullptr) {
    error = std::string("cannot make a socket: ") + zmq_strerror(errno);
    return VARC_ERR_SYSTEM;
  }
  const int zero = 0, one = 1, queue = kReceiveQueue, ivl = 100, ivl_max = 1000;
  zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof(zero));
  zmq_setsockopt(socket_, ZMQ_IMMEDIATE, &one, sizeof(one));
  zmq_setsockopt(socket_, ZMQ_RCVHWM, &queue, sizeof(queue));
  zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &kMaxMessage, sizeof(kMaxMessage));
  zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL, &ivl, sizeof(ivl));
  zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL_MAX, &ivl_max, sizeof(ivl_max));
  if (timeout_ms_ > 0) zmq_setsockopt(socket_, ZMQ_CONNECT_TIMEOUT, &timeout_ms_, sizeof(int));
  if (curve_.enabled &&
      (zmq_setsockopt(socket_, ZMQ_CURVE_SERVERKEY, curve_.server_public.c_str(), 41) != 0 ||
       zmq_setsockopt(socket_, ZMQ_CURVE_PUBLICKEY, curve_.client_public.c_str(), 41) != 0 ||
       zmq_setsockopt(socket_, ZMQ_CURVE_SECRETKEY, curve_.client_secret.c_str(), 41) != 0)) {
    error = std::string("CURVE keys not taken: ") + zmq_strerror(errno);
    return VARC_ERR_KEY;
  }
  const std::string address =
      "inproc://varstore-subscription-monitor-" + std::to_string(monitor_counter.fetch_add(1));
  if (zmq_socket_monitor(socket_, address.c_str(), kMonitoredEvents) != 0 ||
      (monitor_ = zmq_socket(context_, ZMQ_PAIR)) == nullptr ||
      zmq_connect(monitor_, address.c_str()) != 0) {
    error = std::string("cannot monitor a socket: ") + zmq_strerror(errno);
    return VARC_ERR_SYSTEM;
  }
  zmq_setsockopt(monitor_, ZMQ_LINGER, &zero, sizeof(zero));
  if (const int rc = varstore::client::check_guarded_folder(guarded_folder, endpoint, error);
      rc != VAR_OK) {
    phase_ = Phase::kRefused;
    refusal_ = rc;
    return rc;
  }
  if (zmq_connect(socket_, endpoint.c_str()) != 0) {
    error = "endpoint " + endpoint + " is not usable: " + zmq_strerror(errno);
    return VARC_ERR_ENDPOINT;
  }
  last_heard_ = now_ms();
  return VAR_OK;
}

void varc_subscription::send_simple(const char *type) {
  zmq_send(socket_, type, std::strlen(type), ZMQ_DONTWAIT);
}

void varc_subscription::send_subscribe(long long now) {
  token_ = token_counter.fetch_add(1) + 1;
  const std::string parameters = events::subscribe_parameters(
      token_, static_cast<std::int32_t>(interval_ms_), deadband_, flags_);
  const int more = patterns_.empty() ? 0 : ZMQ_SNDMORE;
  subscribe_sent_ = now;
  if (zmq_send(socket_, events::kSubscribe.data(), events::kSubscribe.size(),
               ZMQ_DONTWAIT | ZMQ_SNDMORE) < 0) {
    return;  // not connected: sent again once the handshake is done
  }
  zmq_send(socket_, parameters.data(), parameters.size(), ZMQ_DONTWAIT | more);
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    zmq_send(socket_, patterns_[i].data(), patterns_[i].size(),
             ZMQ_DONTWAIT | (i + 1 < patterns_.size() ? ZMQ_SNDMORE : 0));
  }
}

void varc_subscription::push(int kind, std::uint64_t seq, int reason) {
  varc_event e{};
  e.kind = kind;
  e.seq = seq;
  e.run_id = run_id_;
  e.reason = reason;
  queued_.push_back(e);
}

void varc_subscription::lose_stream(int reason) {
  if (phase_ == Phase::kSnapshot || phase_ == Phase::kLive) resync_reason_ = reason;
  if (phase_ != Phase::kRefused) phase_ = Phase::kWaiting;
  batch_.clear();
  batch_offset_ = 0;
}

void varc_subscription::read_monitor(long long now) {
  std::vector<std::string> frames;
  while (read_message(monitor_, frames)) {
    std::uint16_t id = 0;
    if (frames[0].size() >= sizeof(id)) std::memcpy(&id, frames[0].data(), sizeof(id));
    switch (id) {
      case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        // The socket reconnects by itself: a folder missing at the start may
        // have been made since by someone else.
        if (varstore::client::check_guarded_folder(guarded_folder, endpoint, error) != VAR_OK) {
          phase_ = Phase::kRefused;
          refusal_ = VARC_ERR_NOT_PRIVATE;
          close_sockets();
          return;
        }
        // A new connection: the server on it knows nothing of us (or, after
        // a break, may have dropped what it knew), so subscribe again.
        connected_ = true;
        refused_handshake_ = false;
        error.clear();
        last_heard_ = now;
        if (phase_ != Phase::kRefused) {
          lose_stream(VARC_RESYNC_RECONNECT);
          send_subscribe(now);
        }
        break;
      case ZMQ_EVENT_DISCONNECTED:
        connected_ = false;
        if (!refused_handshake_) error = "the connection to " + endpoint + " broke";
        break;
      case ZMQ_EVENT_CONNECT_RETRIED:
        // After a refused handshake the retry is no news: keep the reason.
        if (!refused_handshake_) error = "no server listens at " + endpoint;
        break;
      case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        error = "the server at " + endpoint + " refused the connection (CURVE keys)";
        refused_handshake_ = true;
        break;
      default:
        break;
    }
  }
}

void varc_subscription::maintain(long long now) {
  if (!connected_ || phase_ == Phase::kRefused) return;
  if (now - last_heard_ > kSilenceLimitMs) {
    // The server went silent: start over on a fresh connection.
    error = "the server at " + endpoint + " went silent";
    close_sockets();
    lose_stream(VARC_RESYNC_RECONNECT);
    if (open() != VAR_OK) retry_after_ = now + kRetryAfterRefusalMs;
    return;
  }
  if (phase_ == Phase::kWaiting && now - subscribe_sent_ > kResubscribeMs && now >= retry_after_) {
    send_subscribe(now);
  }
  // One ping per silence: a server that does not answer it is given up at
  // the silence limit, so pings never pile up while it is stopped.
  if (now - last_heard_ > kPingAfterMs && last_ping_ <= last_heard_) {
    send_simple(events::kPing.data());
    last_ping_ = now;
  }
}

bool varc_subscription::receive(long long now) {
  std::vector<std::string> frames;
  if (!read_message(socket_, frames)) return false;
  last_heard_ = now;
  handle(frames, now);
  return true;
}

void varc_subscription::handle(const std::vector<std::string> &frames, long long now) {
  if (frames.size() < 2 || frames[1].size() != 8) return;  // not ours: ignored
  const std::string &type = frames[0];
  const auto run =
      events::get_le<std::uint64_t>(reinterpret_cast<const unsigned char *>(frames[1].data()));
  const auto payload_int = [&](std::size_t size) -> const unsigned char * {
    return frames.size() >= 3 && frames[2].size() >= size
               ? reinterpret_cast<const unsigned char *>(frames[2].data())
               : nullptr;
  };
  if (type == events::kSubscribed) {
    const unsigned char *p = payload_int(4);
    if (p == nullptr || events::get_le<std::uint32_t>(p) != token_ || phase_ == Phase::kRefused) {
      return;  // the answer to an earlier subscribe
    }
    const bool resync = had_stream_;
    const int reason = run != run_id_ ? VARC_RESYNC_RESTART : resync_reason_;
    had_stream_ = true;
    run_id_ = run;
    if (resync) push(VARC_EVENT_RESYNC, 0, reason);
    phase_ = Phase::kSnapshot;
    error.clear();
  } else if (type == events::kEvents) {
    if ((phase_ == Phase::kSnapshot || phase_ == Phase::kLive) && run == run_id_ &&
        frames.size() >= 3) {
      batch_ = frames[2];
      batch_offset_ = 0;
    }
  } else if (type == events::kSynced) {
    const unsigned char *p = payload_int(8);
    if (phase_ == Phase::kSnapshot && run == run_id_ && p != nullptr) {
      push(VARC_EVENT_SYNCED, events::get_le<std::uint64_t>(p), 0);
      phase_ = Phase::kLive;
    }
  } else if (type == events::kStopped) {
    if (phase_ == Phase::kSnapshot || phase_ == Phase::kLive) push(VARC_EVENT_STOPPED, 0, 0);
    if (phase_ != Phase::kRefused) phase_ = Phase::kStopped;
    resync_reason_ = VARC_RESYNC_RESTART;
  } else if (type == events::kDropped) {
    lose_stream(VARC_RESYNC_DROPPED);
    send_subscribe(now);
  } else if (type == events::kUnknown) {
    if (phase_ != Phase::kWaiting || now - subscribe_sent_ > kResubscribeMs) {
      lose_stream(VARC_RESYNC_RECONNECT);
      send_subscribe(now);
    }
  } else if (type == events::kError) {
    const unsigned char *p = payload_int(4);
    if (p == nullptr || phase_ != Phase::kWaiting) return;
    const auto code = events::get_le<std::int32_t>(p);
    error = "the server refused the subscription: " + frames[2].substr(4);
    if (code == VAR_ERR_PARAM) {
      phase_ = Phase::kRefused;
    } else {
      retry_after_ = now + kRetryAfterRefusalMs;
    }
  }
}

bool varc_subscription::take_record(varc_event &event) {
  while (batch_offset_ < batch_.size()) {
    events::RecordView r;
    if (!events::read_record(batch_, batch_offset_, r) || r.kind < events::kKindValue ||
        r.kind > events::kKindCurrent ||
        (r.kind == events::kKindCurrent) != (phase_ == Phase::kSnapshot)) {
      error = "malformed events from " + endpoint;
      lose_stream(VARC_RESYNC_RECONNECT);
      send_subscribe(now_ms());
      return false;
    }
    event = varc_event{};
    event.kind = r.kind;
    event.skipped = r.skipped;
    event.seq = r.seq;
    event.run_id = run_id_;
    event.time_ns = r.time_ns;
    event.id = r.id;
    event.type = r.type;
    event.persist = r.persist;
    copy_text(event.name, sizeof(event.name), r.name);
    copy_text(event.value, sizeof(event.value), r.value);
    copy_text(event.desc, sizeof(event.desc), r.desc);
    copy_text(event.initval, sizeof(event.initval), r.initval);
    return true;
  }
  return false;
}

int varc_subscription::next(varc_event &event, int timeout_ms) {
  const long long start = now_ms();
  const long long deadline = timeout_ms < 0 ? -1 : start + timeout_ms;
  for (;;) {
    if (!queued_.empty()) {
      event = queued_.front();
      queued_.pop_front();
      return VAR_OK;
    }
    if (take_record(event)) return VAR_OK;
    if (phase_ == Phase::kRefused) return refusal_;
    const long long now = now_ms();
    if (socket_ == nullptr) {
      if (now >= retry_after_ && open() != VAR_OK) {
        close_sockets();
        retry_after_ = now + kRetryAfterRefusalMs;
      }
    }
    if (socket_ != nullptr) {
      read_monitor(now);
      maintain(now);
      if (socket_ != nullptr && receive(now)) continue;
    }
    if (deadline >= 0 && now >= deadline) return VARC_ERR_TIMEOUT;
    long long wait = kWaitStepMs;
    if (deadline >= 0) wait = std::min(wait, deadline - now);
    if (socket_ == nullptr) {
      zmq_poll(nullptr, 0, static_cast<long>(wait));
      continue;
    }
    zmq_pollitem_t items[2] = {{socket_, 0, ZMQ_POLLIN, 0}, {monitor_, 0, ZMQ_POLLIN, 0}};
    zmq_poll(items, 2, static_cast<long>(wait));
  }
}

extern "C" {

VARC_API int varc_subscribe(const varc_options *options, const varc_filter *filter,
                            varc_subscription **sub) {
  return varc_subscribe_flags(options, filter, 0, sub);
}

VARC_API int varc_subscribe_flags(const varc_options *options, const varc_filter *filter,
                                  unsigned flags, varc_subscription **sub) try {
  using varstore::client::open_failed;
  if (sub == nullptr) return open_failed(VAR_ERR_PARAM, "no place for the subscription given");
  *sub = nullptr;
  if ((flags & ~static_cast<unsigned>(VARC_SUBSCRIBE_FINAL_AFTER_QUIET)) != 0) {
    return open_failed(VAR_ERR_PARAM,
                       "unknown subscribe flags (only "
                       "VARC_SUBSCRIBE_FINAL_AFTER_QUIET, 1)");
  }
  const varc_options no_options{};
  const varc_filter no_filter{};
  const varc_options &o = options != nullptr ? *options : no_options;
  const varc_filter &f = filter != nullptr ? *filter : no_filter;
  if (o.timeout_ms < 0) return open_failed(VAR_ERR_PARAM, "the timeout is negative");
  if (f.count < 0 || f.count > VARC_MAX_PATTERNS || (f.count > 0 && f.patterns == nullptr)) {
    return open_failed(VAR_ERR_PARAM, "the pattern list is missing or longer than 1024");
  }
  if (!(f.deadband >= 0) || f.deadband > 1e300) {
    return open_failed(VAR_ERR_PARAM, "the deadband must be a number from 0 to 1e300");
  }
  if (f.interval_ms < 0 || f.interval_ms > 86'400'000) {
    return open_failed(VAR_ERR_PARAM, "the interval must be 0 to 86400000 ms");
  }
  std::vector<std::string> patterns;
  for (int i = 0; i < f.count; ++i) {
    const char *p = f.patterns[i];
    const std::size_t n = p != nullptr ? std::strlen(p) : 0;
    const char *star = p != nullptr ? std::strchr(p, '*') : nullptr;
    if (n == 0 || n >= VARC_PATTERN_SIZE || (star != nullptr && star != p + n - 1)) {
      return open_failed(VAR_ERR_PARAM, "pattern " + std::to_string(i + 1) +
                                            " is empty, longer than 31 bytes, or has a '*' "
                                            "that is not at its end");
    }
    patterns.emplace_back(p, n);
  }

  std::string endpoint;
  std::string guarded_folder;
  if (o.endpoint != nullptr && o.endpoint[0] != '\0') {
    endpoint = o.endpoint;
  } else {
    if (varstore::platform::environment(varstore::common::kEventsEndpointVariable) == nullptr) {
      guarded_folder = varstore::client::default_folder_to_guard();
    }
    char buf[4096];
    if (varc_default_events_endpoint(buf, sizeof(buf)) < 0) {
      return open_failed(VARC_ERR_ENDPOINT,
                         "no events endpoint: set VARSTORE_EVENTS_ENDPOINT or give one");
    }
    endpoint = buf;
  }

  varstore::client::CurveSettings curve;
  std::string reason;
  if (varstore::client::curve_settings(o.server_public_key, o.server_public_key_file,
                                       o.client_secret_key, o.client_secret_key_file, curve,
                                       reason) != VAR_OK) {
    return open_failed(VARC_ERR_KEY, reason);
  }
  auto made =
      std::make_unique<varc_subscription>(std::move(endpoint), o.timeout_ms, std::move(curve),
                                          std::move(patterns), f.deadband, f.interval_ms, flags);
  made->guarded_folder = std::move(guarded_folder);
  const int rc = made->open();
  if (rc != VAR_OK) return open_failed(rc, made->error);
  *sub = made.release();
  return open_failed(VAR_OK, "");
} catch (const std::bad_alloc &) {
  return varstore::client::open_failed(VARC_ERR_SYSTEM, "out of memory");
}

VARC_API int varc_next_event(varc_subscription *sub, varc_event *event, int timeout_ms) {
  if (sub == nullptr || event == nullptr) return VAR_ERR_PARAM;
  try {
    return sub->next(*event, timeout_ms);
  } catch (const std::bad_alloc &) {
    return VARC_ERR_SYSTEM;
  }
}

VARC_API const char *varc_subscription_endpoint(const varc_subscription *sub) {
  return sub != nullptr ? sub->endpoint.c_str() : "";
}

VARC_API const char *varc_subscription_error(const varc_subscription *sub) {
  return sub != nullptr ? sub->error.c_str() : "";
}

VARC_API void varc_unsubscribe(varc_subscription *sub) {
  delete sub;
}

}  // extern "C"
