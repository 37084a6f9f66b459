// What a varc_subscription holds: a channel to the change stream (a DEALER
// socket to the events endpoint, or a connection to the local endpoint:
// client/stream_channel.h), the subscription it asked for, and where it
// stands in the stream.  The channel connects again by itself; the
// subscription is sent again on every new connection, so a restarted server
// (or a new connection) gets it without the application's help.
#ifndef VARSTORE_CLIENT_SUBSCRIPTION_H
#define VARSTORE_CLIENT_SUBSCRIPTION_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "connection.h"
#include "stream_channel.h"
#include "varstore/client.h"

struct varc_subscription {
  // own_user_only: a local server must run as this user.
  varc_subscription(std::string endpoint, int timeout_ms, varstore::client::CurveSettings curve,
                    std::vector<std::string> patterns, double deadband, int interval_ms,
                    unsigned flags, std::string guarded_folder, bool own_user_only);
  ~varc_subscription();
  varc_subscription(const varc_subscription &) = delete;
  varc_subscription &operator=(const varc_subscription &) = delete;

  // Makes the sockets and starts connecting; VAR_OK or a VARC_ERR_* code
  // with the reason in error.
  int open();
  int next(varc_event &event, int timeout_ms);

  std::string endpoint;
  std::string error;

 private:
  enum class Phase { kWaiting, kSnapshot, kLive, kStopped, kRefused };

  void close_channel();
  void send_subscribe(long long now);
  void send_simple(const char *type);
  void read_news(long long now);
  void maintain(long long now);
  // Reads one message if one is there; true when it did.
  bool receive(long long now);
  void handle(const std::vector<std::string> &frames, long long now);
  void lose_stream(int reason);
  bool take_record(varc_event &event);
  void push(int kind, std::uint64_t seq, int reason);

  std::vector<std::string> patterns_;
  double deadband_;
  int interval_ms_;
  unsigned flags_;  // VARC_SUBSCRIBE_*

  std::unique_ptr<varstore::client::StreamChannel> channel_;

  Phase phase_ = Phase::kWaiting;
  std::uint32_t token_ = 0;
  std::uint64_t run_id_ = 0;  // of the stream being received
  bool had_stream_ = false;   // a snapshot was started before
  int resync_reason_ = VARC_RESYNC_RECONNECT;
  bool connected_ = false;
  bool refused_handshake_ = false;
  long long subscribe_sent_ = 0;
  long long last_heard_ = 0;
  long long last_ping_ = 0;
  long long retry_after_ = 0;
  int refusal_ = VAR_ERR_PARAM;  // what next() gives once refused

  std::deque<varc_event> queued_;  // RESYNC, SYNCED, STOPPED
  std::string batch_;              // an "events" payload being handed out
  std::size_t batch_offset_ = 0;
};

#endif
