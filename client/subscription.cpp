/*
 * Keeps a subscription to the change stream alive and hands its events out one at a time. All the
 * work happens inside next(): it gives out queued notices and records first, then reads connection
 * news, runs the timers and takes one message. A phase tells where the stream stands: a subscribe
 * waits for its answer, a snapshot follows, then live changes. Whatever breaks the stream leads
 * back to waiting and a new subscribe, and the application learns of it through a RESYNC event
 * once the server answers. Because no thread runs behind it, pings and resubscribes depend on
 * next() being called.
 */
#include "subscription.h"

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
#include "endpoint_choice.h"
#include "folder_guard.h"
#include "platform/environment.h"

namespace events = varstore::events;

namespace {

using varstore::client::now_ms;

// A subscribe that got no answer is sent again after this long; a quiet
// connection is pinged once, and one silent far beyond the server's
// heartbeat (2 s) is given up and made afresh.
constexpr long long kResubscribeMs = 2000;
constexpr long long kPingAfterMs = 1000;
// With the last message heard at 10000, a ping goes out after 11000 and the connection is given up
// after 17000.
constexpr long long kSilenceLimitMs = 7000;
// Holds back the next try both after an open that failed and after a server error that may pass.
constexpr long long kRetryAfterRefusalMs = 1000;
// The longest single wait in next(), so the timers in maintain() are looked at about five times a
// second even when nothing arrives.
constexpr long long kWaitStepMs = 200;

// Shared by all subscriptions of the process, hence atomic: each subscribe draws its own number,
// whichever thread sends it.
std::atomic<std::uint32_t> token_counter{0};

// Cuts the text to fit and always ends it: a field of 32 bytes keeps 31 of a 40-byte text. The
// size must be at least 1, since size - 1 would wrap at 0.
void copy_text(char *field, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

// The channel is made from the member endpoint, not from the parameter, which has been moved from
// by then; this works because endpoint is declared before channel_. Connecting waits for open().
varc_subscription::varc_subscription(std::string endpoint_, int timeout_ms,
                                     varstore::client::CurveSettings curve,
                                     std::vector<std::string> patterns, double deadband,
                                     int interval_ms, unsigned flags, std::string guarded_folder,
                                     bool own_user_only)
    : endpoint(std::move(endpoint_)),
      patterns_(std::move(patterns)),
      deadband_(deadband),
      interval_ms_(interval_ms),
      flags_(flags),
      channel_(varstore::client::make_stream_channel(endpoint, timeout_ms, std::move(curve),
                                                     std::move(guarded_folder), own_user_only)) {}

varc_subscription::~varc_subscription() {
  // A goodbye is sent only while the server is serving this subscription; whether it could be sent
  // makes no difference to the closing.
  if (channel_->is_open() && (phase_ == Phase::kSnapshot || phase_ == Phase::kLive)) {
    send_simple(events::kBye.data());
  }
  close_channel();
}

void varc_subscription::close_channel() {
  channel_->close();
  // Cleared here at once, so maintain() rests until the news of a new connection arrives.
  connected_ = false;
}

int varc_subscription::open() {
  const int rc = channel_->open(error);
  // A folder that is not private is final: next() will return this code instead of trying again.
  // Other failures leave the phase alone and may be retried.
  if (rc == VARC_ERR_NOT_PRIVATE) {
    phase_ = Phase::kRefused;
    refusal_ = rc;
  }
  if (rc == VAR_OK) last_heard_ = now_ms();
  return rc;
}

// The type must end in a NUL, because its length is found by scanning for one.
void varc_subscription::send_simple(const char *type) {
  channel_->send({std::string_view(type)});
}

void varc_subscription::send_subscribe(long long now) {
  // Every subscribe gets a new token, so handle() can tell its answer from a late answer to an
  // earlier one.
  token_ = token_counter.fetch_add(1) + 1;
  const std::string parameters = events::subscribe_parameters(
      token_, static_cast<std::int32_t>(interval_ms_), deadband_, flags_);
  // Set whether or not the send succeeds; maintain() counts the time to the next subscribe from
  // this attempt.
  subscribe_sent_ = now;
  // Not connected: sent again once the connection is made.
  channel_->send({events::kSubscribe, parameters}, patterns_);
}

// Queues a notice that is not a change record. It carries the current run_id_, so a caller that
// changes the run must do so before pushing.
void varc_subscription::push(int kind, std::uint64_t seq, int reason) {
  varc_event e{};
  e.kind = kind;
  e.seq = seq;
  e.run_id = run_id_;
  e.reason = reason;
  queued_.push_back(e);
}

void varc_subscription::lose_stream(int reason) {
  // Only the loss of a running stream sets the reason. If the server drops us and the connection
  // then breaks while we wait, the RESYNC still says dropped.
  if (phase_ == Phase::kSnapshot || phase_ == Phase::kLive) resync_reason_ = reason;
  if (phase_ != Phase::kRefused) phase_ = Phase::kWaiting;
  // Without this, take_record() would meet the same malformed record again on the next pass.
  batch_.clear();
  batch_offset_ = 0;
}

void varc_subscription::read_news(long long now) {
  using News = varstore::client::StreamChannel::News;
  std::string reason;
  // Reads until no news is left, so several changes of the connection since the last pass are
  // handled in order.
  for (;;) {
    const News news = channel_->news(reason);
    switch (news) {
      case News::kNone:
        return;
      case News::kNotPrivate:
        error = std::move(reason);
        phase_ = Phase::kRefused;
        refusal_ = VARC_ERR_NOT_PRIVATE;
        close_channel();
        return;
      case News::kConnected:
        // A new connection: the server on it knows nothing of us (or, after
        // a break, may have dropped what it knew), so subscribe again.
        connected_ = true;
        refused_handshake_ = false;
        error.clear();
        last_heard_ = now;
        if (phase_ != Phase::kRefused) {
          // The phase goes back to waiting before the subscribe is sent, so events of the old
          // stream are ignored until the new answer comes.
          lose_stream(VARC_RESYNC_RECONNECT);
          send_subscribe(now);
        }
        break;
      case News::kDisconnected:
        connected_ = false;
        if (!refused_handshake_) error = std::move(reason);
        break;
      case News::kRetried:
        // After a refused handshake the retry is no news: keep the reason.
        if (!refused_handshake_) error = std::move(reason);
        break;
      case News::kRefused:
        connected_ = false;
        error = std::move(reason);
        refused_handshake_ = true;
        break;
    }
  }
}

void varc_subscription::maintain(long long now) {
  // Without a connection there is nobody to ping or ask again; making one is the channel's work.
  if (!connected_ || phase_ == Phase::kRefused) return;
  if (now - last_heard_ > kSilenceLimitMs) {
    // The server went silent: start over on a fresh connection.
    error = "the server at " + endpoint + " went silent";
    close_channel();
    lose_stream(VARC_RESYNC_RECONNECT);
    if (open() != VAR_OK) retry_after_ = now + kRetryAfterRefusalMs;
    return;
  }
  // Both delays must be over. A subscribe sent at 5000 and refused for now at 6500 goes out again
  // from 7500, not just after 7000. A stopped stream is not asked for here; it waits for a new
  // connection.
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
  if (!channel_->receive(frames)) return false;
  // Any message counts as a sign of life, even one that handle() then ignores.
  last_heard_ = now;
  handle(frames, now);
  return true;
}

// Frame 0 is the type, frame 1 the server's run id in 8 little-endian bytes, and frame 2, where
// there is one, the payload. Types not listed below are ignored.
void varc_subscription::handle(const std::vector<std::string> &frames, long long now) {
  if (frames.size() < 2 || frames[1].size() != 8) return;  // not ours: ignored
  const std::string &type = frames[0];
  const auto run =
      events::get_le<std::uint64_t>(reinterpret_cast<const unsigned char *>(frames[1].data()));
  // Gives the payload only if it has at least the bytes about to be read, so a short or absent
  // frame yields nullptr instead of a read past its end.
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
    // Compared before run_id_ is replaced below. The first answer gives no RESYNC; later, the same
    // run id gives the reason noted when the stream was lost, and a different one means a restart.
    const int reason = run != run_id_ ? VARC_RESYNC_RESTART : resync_reason_;
    had_stream_ = true;
    run_id_ = run;
    if (resync) push(VARC_EVENT_RESYNC, 0, reason);
    phase_ = Phase::kSnapshot;
    error.clear();
  } else if (type == events::kEvents) {
    if ((phase_ == Phase::kSnapshot || phase_ == Phase::kLive) && run == run_id_ &&
        frames.size() >= 3) {
      // The old batch can be overwritten because next() reads a message only after take_record()
      // found nothing left in it.
      batch_ = frames[2];
      batch_offset_ = 0;
    }
  } else if (type == events::kSynced) {
    const unsigned char *p = payload_int(8);
    if (phase_ == Phase::kSnapshot && run == run_id_ && p != nullptr) {
      // The snapshot's records were all handed out before this message was read, so SYNCED falls
      // between them and the live changes.
      push(VARC_EVENT_SYNCED, events::get_le<std::uint64_t>(p), 0);
      phase_ = Phase::kLive;
    }
  } else if (type == events::kStopped) {
    // The notice is queued only from a running stream, so a repeated stop message does not give a
    // second one.
    if (phase_ == Phase::kSnapshot || phase_ == Phase::kLive) push(VARC_EVENT_STOPPED, 0, 0);
    if (phase_ != Phase::kRefused) phase_ = Phase::kStopped;
    // The next RESYNC will name a restart as its cause.
    resync_reason_ = VARC_RESYNC_RESTART;
  } else if (type == events::kDropped) {
    lose_stream(VARC_RESYNC_DROPPED);
    send_subscribe(now);
  } else if (type == events::kUnknown) {
    // A subscribe sent within the last 2000 ms may still be answered, so it is not repeated yet.
    if (phase_ != Phase::kWaiting || now - subscribe_sent_ > kResubscribeMs) {
      lose_stream(VARC_RESYNC_RECONNECT);
      send_subscribe(now);
    }
  } else if (type == events::kError) {
    const unsigned char *p = payload_int(4);
    if (p == nullptr || phase_ != Phase::kWaiting) return;
    const auto code = events::get_le<std::int32_t>(p);
    // The first 4 bytes are the code and the rest is the text; the length check above keeps substr
    // within the frame.
    error = "the server refused the subscription: " + frames[2].substr(4);
    // The same parameters would be sent again, so this refusal is final and next() returns the
    // initial value of refusal_, VAR_ERR_PARAM. Other codes are tried again later.
    if (code == VAR_ERR_PARAM) {
      phase_ = Phase::kRefused;
    } else {
      retry_after_ = now + kRetryAfterRefusalMs;
    }
  }
}

// Hands out one record per call; batch_offset_ keeps the place between calls. False means the
// batch is used up or was malformed.
bool varc_subscription::take_record(varc_event &event) {
  while (batch_offset_ < batch_.size()) {
    events::RecordView r;
    // The kind must also fit the phase: a snapshot may hold only kKindCurrent records, and a live
    // stream none of them.
    if (!events::read_record(batch_, batch_offset_, r) || r.kind < events::kKindValue ||
        r.kind > events::kKindCurrent ||
        (r.kind == events::kKindCurrent) != (phase_ == Phase::kSnapshot)) {
      error = "malformed events from " + endpoint;
      lose_stream(VARC_RESYNC_RECONNECT);
      send_subscribe(now_ms());
      return false;
    }
    // Clears what the caller's event held from an earlier call, reason included.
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
  // A negative timeout means no deadline. With 0 the channel is still served once before the
  // timeout is returned.
  const long long deadline = timeout_ms < 0 ? -1 : start + timeout_ms;
  for (;;) {
    if (!queued_.empty()) {
      event = queued_.front();
      queued_.pop_front();
      return VAR_OK;
    }
    if (take_record(event)) return VAR_OK;
    // Checked after the queue and the batch, so what was received before a refusal still reaches
    // the application.
    if (phase_ == Phase::kRefused) return refusal_;
    const long long now = now_ms();
    if (!channel_->is_open()) {
      // open() is not even called before retry_after_, which keeps a failing endpoint from being
      // tried on every pass.
      if (now >= retry_after_ && open() != VAR_OK) {
        close_channel();
        retry_after_ = now + kRetryAfterRefusalMs;
      }
    }
    if (channel_->is_open()) {
      read_news(now);
      maintain(now);
      // A message may have filled the queue or the batch, so go back and look there before
      // waiting.
      if (channel_->is_open() && receive(now)) continue;
      read_news(now);  // what the read found (a break, a refusal)
    }
    if (phase_ == Phase::kRefused) return refusal_;
    if (deadline >= 0 && now >= deadline) return VARC_ERR_TIMEOUT;
    long long wait = kWaitStepMs;
    // With 50 ms left to the deadline the wait is 50 ms, not 200.
    if (deadline >= 0) wait = std::min(wait, deadline - now);
    channel_->wait(wait);
  }
}

extern "C" {

VARC_API int varc_subscribe(const varc_options *options, const varc_filter *filter,
                            varc_subscription **sub) {
  return varc_subscribe_flags(options, filter, 0, sub);
}

// Checks everything before a subscription is made, so a bad argument never reaches the network.
// Absent options or filter count as all zero. Once sub itself is accepted, *sub stays NULL on
// every failure.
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
  // Written as a negation to catch NaN, for which every comparison is false; infinity fails the
  // upper limit.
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
    // The first '*' must be the last character: \"ab*\" and \"*\" pass, \"a*b\" and \"**\" do not.
    if (n == 0 || n >= VARC_PATTERN_SIZE || (star != nullptr && star != p + n - 1)) {
      return open_failed(VAR_ERR_PARAM, "pattern " + std::to_string(i + 1) +
                                            " is empty, longer than 31 bytes, or has a '*' "
                                            "that is not at its end");
    }
    patterns.emplace_back(p, n);
  }

  varstore::client::CurveSettings curve;
  std::string reason;
  // The keys come before the endpoint, because choose_endpoint() needs to know whether encryption
  // is on.
  if (varstore::client::curve_settings(o.server_public_key, o.server_public_key_file,
                                       o.client_secret_key, o.client_secret_key_file, curve,
                                       reason) != VAR_OK) {
    return open_failed(VARC_ERR_KEY, reason);
  }

  // An endpoint given is taken as it is (unix://PATH: the local endpoint);
  // else VARSTORE_EVENTS_ENDPOINT; else the local endpoint when the client's
  // rule takes it for calls (the same checks: a private folder, a server of
  // this user), else the events endpoint beside the default one.
  std::string endpoint;
  std::string guarded_folder;
  bool own_user_only = false;
  varstore::client::EndpointChoice choice;
  if (o.endpoint != nullptr && o.endpoint[0] != '\0') {
    endpoint = o.endpoint;
  } else if (varstore::platform::environment(varstore::common::kEventsEndpointVariable) ==
                 nullptr &&
             varstore::client::choose_endpoint(nullptr, curve.enabled, choice) && choice.local) {
    endpoint = std::move(choice.endpoint);
    guarded_folder = std::move(choice.guarded_folder);
    own_user_only = choice.own_user_only;
  } else {
    // The folder is guarded only for the default endpoint, not for one named by the variable.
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

  auto made = std::make_unique<varc_subscription>(
      std::move(endpoint), o.timeout_ms, std::move(curve), std::move(patterns), f.deadband,
      f.interval_ms, flags, std::move(guarded_folder), own_user_only);
  // VAR_OK means that connecting has started, not that a server has answered; the rest happens in
  // next(). On failure the unique_ptr frees the subscription after its error has been passed on.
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

// The text belongs to the subscription and is gone after varc_unsubscribe.
VARC_API const char *varc_subscription_endpoint(const varc_subscription *sub) {
  return sub != nullptr ? sub->endpoint.c_str() : "";
}

// Copy the text if it is to be kept: varc_next_event may change it, and varc_unsubscribe frees it.
VARC_API const char *varc_subscription_error(const varc_subscription *sub) {
  return sub != nullptr ? sub->error.c_str() : "";
}

// The destructor says goodbye and closes the channel. NULL is accepted; no other call may still be
// using sub.
VARC_API void varc_unsubscribe(varc_subscription *sub) {
  delete sub;
}

}  // extern "C"
