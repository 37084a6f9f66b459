#include "event_route.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "event_json.h"
#include "query_params.h"
#include "reply.h"
#include "varstore/client.h"

namespace varstore::vard::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 200;  // how often the stream looks at `stopping`
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kGather = std::chrono::milliseconds(50);
constexpr auto kReadStep = std::chrono::milliseconds(10);
constexpr std::size_t kMaxBatch = 2000;  // events in one "batch" message
// Bytes gathered that are written at once, before kGather is over; the most
// a stream's text holds.
constexpr std::size_t kMaxGathered = 256 << 10;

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
    stats_.open.fetch_sub(1);
    std::lock_guard lock(stats_.peers_lock);
    const auto found = stats_.open_by_peer.find(peer_);
    if (found != stats_.open_by_peer.end() && --found->second <= 0) {
      stats_.open_by_peer.erase(found);
    }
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

// Every variable, no filter: served from vard's shared feed, each event
// already in JSON.
void stream_shared(Exchange &ex, WebContext &web, bool batch) {
  std::string error;
  auto queue = web.store.join(&error);
  if (!queue) {
    send_error(ex, 503, "unavailable", error);
    return;
  }
  bool open = write_head(ex);
  auto last_write = Clock::now();
  std::vector<FeedMessage> messages;
  std::string out;
  Messages gathered(out, batch);
  while (open && !web.stopping.load()) {
    // At most one write per stream every kGather: under a steady stream of
    // changes each write carries a batch, and 50 streams cost 50 writes per
    // kGather instead of one per change; after a quiet while a change goes
    // out at once.
    const auto since = Clock::now() - last_write;
    if (since < kGather) std::this_thread::sleep_for(kGather - since);
    if (!queue->take(&messages, kWaitMs)) {
      // Too far behind: start over from a fresh snapshot, as a dropped
      // subscriber does.
      web.store.leave(queue);
      gathered.add("resync", 0, [](std::string &to) {
        to += R"({"kind":"resync","reason":"dropped","seq":0,"run":""})";
      });
      gathered.close();  // a message of its own
      queue = web.store.join(&error);
      if (!queue) break;
    }
    std::uint64_t skipped = 0;
    for (const FeedMessage &m : messages) {
      skipped += m.skipped;
      gathered.add(m.kind, m.id, [&m](std::string &to) { to += *m.data; });
      // A snapshot goes out in parts: a stream's text never holds all of it.
      if (out.size() >= kMaxGathered) {
        gathered.close();
        if (!(open = flush(ex, out, last_write))) break;
      }
    }
    gathered.close();
    web.streams.events.fetch_add(messages.size(), std::memory_order_relaxed);
    web.streams.skipped.fetch_add(skipped, std::memory_order_relaxed);
    messages.clear();
    if (open) open = flush(ex, out, last_write);
  }
  if (queue) web.store.leave(queue);
}

// A filter of its own: a subscription of its own, whose conflation, deadband
// and interval the publisher applies.
void stream_own(Exchange &ex, WebContext &web, const std::vector<std::string> &patterns,
                double deadband, int interval_ms, bool batch) {
  std::vector<const char *> names;
  for (const std::string &p : patterns) names.push_back(p.c_str());
  varc_filter filter{};
  filter.patterns = names.empty() ? nullptr : names.data();
  filter.count = static_cast<int>(names.size());
  filter.deadband = deadband;
  filter.interval_ms = interval_ms;
  varc_subscription *sub = nullptr;
  if (varc_subscribe(nullptr, &filter, &sub) != VAR_OK) {
    send_error(ex, 503, "unavailable",
               std::string("the change stream is not available: ") + varc_open_error());
    return;
  }
  bool open = write_head(ex);
  auto last_write = Clock::now();
  varc_event event{};
  std::string out;
  Messages messages(out, batch);
  std::size_t gathered = 0;  // events taken since the last write
  std::uint64_t skipped = 0;
  while (open && !web.stopping.load()) {
    // Written at most once every kGather, as the shared streams are: a
    // change after a quiet while goes out at once, a steady stream in
    // batches.  Within a batch's while the subscription is read every
    // kReadStep (one wake-up per step, not one per message), often enough
    // that its receive queue does not fill and the publisher conflates no
    // more than it would for a reader that keeps up.
    const int rc = varc_next_event(sub, &event, gathered == 0 ? kWaitMs : 0);
    if (rc == VAR_ERR_PARAM) {
      messages.close();
      append_message(out, "error", dump_json({{"error", "refused"}, {"message", "filter refused"}}),
                     0);
      ex.write(out);
      break;
    }
    if (rc == VAR_OK) {
      ++gathered;
      skipped += event.skipped;
      messages.add(varc_event_word(event.kind), event_resume_id(event),
                   [&event](std::string &to) { append_event_json(to, event); });
      if (out.size() < kMaxGathered && Clock::now() - last_write < kGather) continue;
    } else if (gathered > 0) {
      const auto left = kGather - (Clock::now() - last_write);
      if (left > Clock::duration::zero()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kReadStep));
        continue;
      }
    }
    messages.close();
    web.streams.events.fetch_add(gathered, std::memory_order_relaxed);
    web.streams.skipped.fetch_add(skipped, std::memory_order_relaxed);
    gathered = 0;
    skipped = 0;
    open = flush(ex, out, last_write);
  }
  varc_unsubscribe(sub);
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
      patterns ? query_number(query, "deadband", 0, 0, 1e300, &error) : std::nullopt;
  const auto interval =
      deadband ? query_number(query, "interval_ms", 0, 0, 3600000, &error) : std::nullopt;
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
  if (patterns->empty() && *deadband == 0 && *interval == 0) {
    stream_shared(ex, web, batch);
  } else {
    stream_own(ex, web, *patterns, *deadband, static_cast<int>(*interval), batch);
  }
}

}  // namespace varstore::vard::http
