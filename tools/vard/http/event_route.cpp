#include "event_route.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/event_format.h"
#include "common/type_words.h"
#include "event_encoding.h"
#include "event_json.h"
#include "live_subscription.h"
#include "query_params.h"
#include "reply.h"
#include "varstore/varstore.h"

namespace varstore::vard::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 200;  // how often the stream looks at `stopping`
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kGather = std::chrono::milliseconds(50);
constexpr auto kFirstMessage = std::chrono::seconds(10);
constexpr std::size_t kMaxBatch = 2000;  // events in one "batch" message
// Bytes gathered that are written at once, before kGather is over; the most
// a stream's text holds.
constexpr std::size_t kMaxGathered = 128 << 10;

// A server-sent message: its head up to "data: " (begin_message), its
// data, then the blank line that ends it.
void begin_message(std::string &out, std::string_view kind, std::uint64_t id) {
  if (id != 0) {
    out += "id: ";
    out += std::to_string(id);
    out += '\n';
  }
  out += "event: ";
  out += kind;
  out += "\ndata: ";
}

void append_message(std::string &out, std::string_view kind, std::string_view data,
                    std::uint64_t id) {
  begin_message(out, kind, id);
  out += data;
  out += "\n\n";
}

// Events as server-sent messages in a stream's buffer: one message per event
// ("event: value", with the seq to resume from as its id), or with `batch`
// "event: batch" messages each holding an array of up to kMaxBatch events.
class Messages {
 public:
  Messages(std::string &out, bool batch) : out_(out), batch_(batch) {}

  // append(out) writes the event's JSON.
  template <class Append>
  void add(std::string_view kind, std::uint64_t id, Append append) {
    if (!batch_) {
      begin_message(out_, kind, id);
      append(out_);
      out_ += "\n\n";
      return;
    }
    if (in_batch_ == 0) {
      begin_message(out_, "batch", 0);
      out_ += '[';
    } else {
      out_ += ',';
    }
    append(out_);
    if (++in_batch_ == kMaxBatch) close();
  }
  // Ends the batch message begun, if any; before the buffer is written.
  void close() {
    if (in_batch_ == 0) return;
    out_ += "]\n\n";
    in_batch_ = 0;
  }

 private:
  std::string &out_;
  const bool batch_;
  std::size_t in_batch_ = 0;
};

// A place among the streams open at once, and among those of the peer.
struct StreamSlot {
  StreamSlot(StreamStats &stats, const std::string &peer) : stats_(stats), peer_(peer) {
    taken_ = stats_.open.fetch_add(1) < kMaxStreams;
    std::lock_guard lock(stats_.peers_lock);
    peer_taken_ = stats_.open_by_peer[peer_]++ < kMaxStreamsPerPeer;
  }
  ~StreamSlot() {
    std::lock_guard lock(stats_.peers_lock);
    stats_.open.fetch_sub(1);
    const auto found = stats_.open_by_peer.find(peer_);
    if (found != stats_.open_by_peer.end() && --found->second <= 0) {
      stats_.open_by_peer.erase(found);
    }
    stats_.closed.notify_all();
  }
  bool taken() const { return taken_; }
  bool peer_taken() const { return peer_taken_; }

 private:
  StreamStats &stats_;
  const std::string &peer_;
  bool taken_;
  bool peer_taken_;
};

// True unless a browser says that a page of another origin asks: the
// Origin it sends must be vard's own page's (scheme and the Host asked for,
// which the guard checked).  A request without Origin (not from a page of
// another origin, or not from a browser) passes.
bool own_origin(const Exchange &ex, const WebContext &web) {
  const auto origin = ex.header("Origin");
  if (!origin) return true;
  const std::string own = std::string(web.options.cert ? "https://" : "http://") +
                          std::string(ex.header("Host").value_or(""));
  return origin->size() == own.size() && strncasecmp(origin->data(), own.data(), own.size()) == 0;
}

bool write_head(Exchange &ex) {
  return ex.open_stream("text/event-stream", security_headers()) && ex.write("retry: 1000\n\n");
}

// Writes what was gathered, or a keep-alive comment after a quiet while
// (which finds a client that has gone); false once the client is gone.
bool flush(Exchange &ex, std::string &out, Clock::time_point &last_write) {
  if (out.empty() && Clock::now() - last_write >= kKeepAlive) out = ": keep-alive\n\n";
  if (out.empty()) return true;
  const bool open = ex.write(out);
  out.clear();
  last_write = Clock::now();
  return open;
}

// The first message of a subscription: "subscribed", or "error" when the
// engine refused it; nullopt when none came (vard stops).
std::optional<StreamMessage> first_message(LiveSubscription &sub, WebContext &web,
                                           std::vector<StreamMessage> &messages) {
  const auto give_up = Clock::now() + kFirstMessage;
  while (messages.empty() && !web.stopping.load() && Clock::now() < give_up) {
    sub.take(&messages, kWaitMs);
  }
  if (messages.empty()) return std::nullopt;
  StreamMessage first = std::move(messages.front());
  messages.erase(messages.begin());
  return first;
}

// The code and reason of an "error" message.
std::pair<std::int32_t, std::string> refusal_of(const StreamMessage &m) {
  if (m.payload.size() < 4) return {VAR_ERR_UNAVAILABLE, "the change stream refused"};
  const auto *p = reinterpret_cast<const unsigned char *>(m.payload.data());
  return {events::get_le<std::int32_t>(p), m.payload.substr(4)};
}

void refuse_stream(Exchange &ex, const StreamMessage &m) {
  const auto [code, reason] = refusal_of(m);
  if (code == VAR_ERR_PARAM) return send_error(ex, 400, "bad_filter", reason);
  send_error(ex, 503, "busy", reason);
}

// What one pass over the messages taken leaves the stream to do.
enum class Next { go_on, subscribe_again, end };

// One stream's state while it runs.
struct StreamState {
  StreamState(Exchange &e, WebContext &w, bool batch) : ex(e), web(w), gathered(out, batch) {
    out.reserve(kMaxGathered + events::kBatchBytes);  // grows no more once live
  }

  Exchange &ex;
  WebContext &web;
  std::string out;
  Messages gathered;
  bool open = true;
  bool synced = false;  // the snapshot is through
  Clock::time_point last_write = Clock::now();
  std::uint64_t run = 0;  // of the subscription's "subscribed"

  void add_marker(std::string_view kind, std::uint64_t run_id, std::uint64_t seq,
                  std::string_view reason = {}) {
    gathered.add(kind, 0,
                 [&](std::string &to) { append_marker_json(to, kind, run_id, seq, reason); });
  }
  // Puts the messages into server-sent events, written in parts of at most
  // kMaxGathered (a snapshot never sits whole in a stream's text).
  Next put(const std::vector<StreamMessage> &messages);

  // The records of an "events" message.  Live changes come to the streams
  // that keep up in the very same messages: their text is encoded once for
  // all (add_shared).  A snapshot goes to each stream at its own pace, and
  // is encoded straight into the stream's text (add_own): keeping its large
  // encodings for others pinned more memory than it saved.
  void add_shared(const std::shared_ptr<const EncodedEvents> &encoded, std::uint64_t &sent,
                  std::uint64_t &skipped) {
    for (std::size_t i = 0; i < encoded->records.size(); ++i) {
      const EncodedEvents::Record &r = encoded->records[i];
      gathered.add(words::kind_word(r.kind), r.resume_id,
                   [&](std::string &to) { to += encoded->record_json(i); });
    }
    sent += encoded->records.size();
    skipped += encoded->skipped;
  }
  void add_own(const StreamMessage &m, std::uint64_t &sent, std::uint64_t &skipped) {
    std::size_t at = 0;
    events::RecordView r;
    while (events::read_record(m.payload, at, r)) {
      ++sent;
      skipped += r.skipped;
      gathered.add(words::kind_word(r.kind), record_resume_id(r),
                   [&](std::string &to) { append_record_json(to, r, m.run_id); });
    }
  }
};

Next StreamState::put(const std::vector<StreamMessage> &messages) {
  std::uint64_t sent = 0, skipped = 0;
  Next next = Next::go_on;
  for (const StreamMessage &m : messages) {
    if (m.type == events::kEvents) {
      if (web.streams.open.load(std::memory_order_relaxed) > 1 && !holds_snapshot(m.payload)) {
        add_shared(web.encodings.encode(m.payload, m.run_id), sent, skipped);
      } else {
        add_own(m, sent, skipped);
      }
    } else if (m.type == events::kSynced && m.payload.size() >= 8) {
      synced = true;
      add_marker(
          "synced", m.run_id,
          events::get_le<std::uint64_t>(reinterpret_cast<const unsigned char *>(m.payload.data())));
    } else if (m.type == events::kSubscribed) {
      run = m.run_id;
    } else if (m.type == events::kStopped) {
      // The store stopped: the engine forgets every subscriber, and this
      // stream ends after saying so (the page then waits for vard again).
      add_marker("stopped", m.run_id, 0);
      next = Next::end;
    } else if (m.type == events::kDropped) {
      // Too far behind for the stream's budget: start over from a fresh
      // snapshot, as a dropped subscriber does.
      add_marker("resync", run, 0, "dropped");
      synced = false;
      next = Next::subscribe_again;
    } else if (m.type == events::kError) {
      gathered.close();
      append_message(out, "error",
                     dump_json({{"error", "refused"}, {"message", refusal_of(m).second}}), 0);
      next = Next::end;
    }
    if (next != Next::go_on) break;
    if (out.size() >= kMaxGathered) {
      gathered.close();
      if (!(open = flush(ex, out, last_write))) break;
    }
  }
  gathered.close();
  web.streams.events.fetch_add(sent, std::memory_order_relaxed);
  web.streams.skipped.fetch_add(skipped, std::memory_order_relaxed);
  return next;
}

// One stream: one in-process subscription of the change stream with the
// stream's filter.
void stream_events(Exchange &ex, WebContext &web, const StreamFilter &filter, bool batch) {
  std::string error;
  auto sub = LiveSubscription::open(filter, ex.peer(), web.gate, &error);
  if (!sub) return send_error(ex, 503, "unavailable", error);
  std::vector<StreamMessage> messages;
  const auto first = first_message(*sub, web, messages);
  if (!first) return send_error(ex, 503, "unavailable", "the change stream did not answer");
  if (first->type == events::kError) return refuse_stream(ex, *first);
  StreamState stream(ex, web, batch);
  stream.run = first->run_id;
  stream.open = write_head(ex);
  if (stream.open) ex.watch_close(sub->waker());
  while (stream.open && !web.stopping.load()) {
    // Once live, at most one write per stream every kGather: under a steady
    // stream of changes each write carries a batch, and 50 streams cost 50
    // writes per kGather instead of one per change; after a quiet while a
    // change goes out at once.  The snapshot goes as fast as the client
    // takes it.
    if (messages.empty()) {
      const auto since = Clock::now() - stream.last_write;
      if (stream.synced && since < kGather) std::this_thread::sleep_for(kGather - since);
      sub->take(&messages, kWaitMs);
    }
    if (sub->client_left()) break;
    std::int64_t bytes = 0;
    for (const StreamMessage &m : messages) bytes += static_cast<std::int64_t>(m.payload.size());
    const Next next = stream.put(messages);
    messages.clear();
    if (stream.open) stream.open = flush(ex, stream.out, stream.last_write);
    // Sent on: room in the window for what the engine holds meanwhile.
    sub->release(bytes);
    if (next == Next::end) break;
    if (next == Next::subscribe_again && !sub->reopen(&error)) break;
  }
  if (stream.open && web.stopping.load()) {
    // The store stopped before the web face: its last changes and "stopped"
    // are in the mailbox already, and go out before the stream ends.
    sub->take(&messages, 0);
    if (!messages.empty()) {
      stream.put(messages);
      flush(ex, stream.out, stream.last_write);
    }
  }
}

}  // namespace

void serve_events(Exchange &ex, WebContext &web) {
  if (!own_origin(ex, web)) {
    send_error(ex, 403, "bad_origin",
               "event streams are served to vard's own page only (the Origin header names "
               "another site)");
    return;
  }
  const char *query = ex.query();
  std::string error;
  const auto patterns = query_patterns(query, &error);
  const auto deadband =
      patterns ? query_number(query, "deadband", 0, 0, events::kMaxDeadband, &error) : std::nullopt;
  const auto interval =
      deadband ? query_number(query, "interval_ms", 0, 0, events::kMaxIntervalMs, &error)
               : std::nullopt;
  if (!interval) {
    send_error(ex, 400, "bad_filter", error);
    return;
  }
  const bool batch = query_value(query, "batch").value_or("0") == "1";

  StreamSlot slot(web.streams, ex.peer());
  if (!slot.taken()) {
    send_error(ex, 503, "busy", "too many event streams are open");
    return;
  }
  if (!slot.peer_taken()) {
    send_error(ex, 429, "too_many_streams",
               "this address has " + std::to_string(kMaxStreamsPerPeer) +
                   " event streams open, the most one peer may have");
    return;
  }
  stream_events(ex, web, {*patterns, *deadband, static_cast<int>(*interval)}, batch);
}

}  // namespace varstore::vard::http
