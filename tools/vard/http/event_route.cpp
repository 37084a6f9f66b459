#include "event_route.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "query_params.hpp"
#include "reply.hpp"
#include "varstore/client.h"

namespace vard::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 200;  // how often the stream looks at `stopping`
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr int kMaxBatch = 2000;  // events gathered into one write

std::string run_text(std::uint64_t run_id) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(run_id));
  return text;
}

nlohmann::json event_json(const varc_event &e) {
  nlohmann::json j = {
      {"kind", varc_event_word(e.kind)}, {"seq", e.seq}, {"run", run_text(e.run_id)}};
  switch (e.kind) {
    case VARC_EVENT_VALUE:
    case VARC_EVENT_DEFINE:
    case VARC_EVENT_CURRENT:
      j["id"] = e.id;
      j["name"] = e.name;
      j["type"] = type_word(e.type);
      j["value"] = e.value;
      j["time_ns"] = e.time_ns;
      j["skipped"] = e.skipped;
      if (e.kind != VARC_EVENT_VALUE) {
        j["desc"] = e.desc;
        j["initval"] = e.initval;
        j["persist"] = e.persist != 0;
      }
      break;
    case VARC_EVENT_RESYNC:
      j["reason"] = e.reason == VARC_RESYNC_RESTART   ? "restart"
                    : e.reason == VARC_RESYNC_DROPPED ? "dropped"
                                                      : "reconnect";
      break;
    case VARC_EVENT_CLEAR:
      j["time_ns"] = e.time_ns;
      break;
    default:
      break;
  }
  return j;
}

std::string dump(const nlohmann::json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One message per event ("event: value"), or with `batch` one message
// ("event: batch") holding an array of every event gathered.
void append_message(std::string &out, const std::string &kind, const std::string &data,
                    std::uint64_t seq) {
  if (seq != 0) out += "id: " + std::to_string(seq) + "\n";
  out += "event: " + kind + "\ndata: " + data + "\n\n";
}

struct StreamSlot {
  explicit StreamSlot(StreamStats &stats) : stats_(stats) {
    taken_ = stats_.open.fetch_add(1) < kMaxStreams;
  }
  ~StreamSlot() { stats_.open.fetch_sub(1); }
  bool taken() const { return taken_; }

 private:
  StreamStats &stats_;
  bool taken_;
};

}  // namespace

void serve_events(mg_connection *conn, WebContext &web) {
  const char *query = mg_get_request_info(conn)->query_string;
  std::string error;
  const auto patterns = query_patterns(query, &error);
  const auto deadband =
      patterns ? query_number(query, "deadband", 0, 0, 1e300, &error) : std::nullopt;
  const auto interval =
      deadband ? query_number(query, "interval_ms", 0, 0, 3600000, &error) : std::nullopt;
  if (!interval) {
    send_error(conn, 400, "bad_filter", error);
    return;
  }
  const bool batch = query_value(query, "batch").value_or("0") == "1";

  StreamSlot slot(web.streams);
  if (!slot.taken()) {
    send_error(conn, 503, "busy", "too many event streams are open");
    return;
  }
  std::vector<const char *> names;
  for (const std::string &p : *patterns) names.push_back(p.c_str());
  varc_filter filter{};
  filter.patterns = names.empty() ? nullptr : names.data();
  filter.count = static_cast<int>(names.size());
  filter.deadband = *deadband;
  filter.interval_ms = static_cast<int>(*interval);
  varc_subscription *sub = nullptr;
  if (varc_subscribe(nullptr, &filter, &sub) != VAR_OK) {
    send_error(conn, 503, "unavailable",
               std::string("the change stream is not available: ") + varc_open_error());
    return;
  }

  std::string head = "HTTP/1.1 200 OK\r\n";
  head += security_headers();
  head += "Content-Type: text/event-stream\r\nConnection: close\r\n\r\nretry: 1000\n\n";
  bool open = mg_write(conn, head.data(), head.size()) > 0;

  auto last_write = Clock::now();
  varc_event event{};
  std::string out;
  while (open && !web.stopping.load()) {
    const int rc = varc_next_event(sub, &event, kWaitMs);
    if (rc == VAR_ERR_PARAM) {
      append_message(out, "error", dump({{"error", "refused"}, {"message", "filter refused"}}), 0);
      mg_write(conn, out.data(), out.size());
      break;
    }
    if (rc == VAR_OK) {
      nlohmann::json list = nlohmann::json::array();
      int gathered = 0;
      do {
        ++gathered;
        web.streams.skipped.fetch_add(event.skipped, std::memory_order_relaxed);
        if (batch) {
          list.push_back(event_json(event));
        } else {
          append_message(
              out, varc_event_word(event.kind), dump(event_json(event)),
              event.kind == VARC_EVENT_VALUE || event.kind == VARC_EVENT_DEFINE ? event.seq : 0);
        }
      } while (gathered < kMaxBatch && varc_next_event(sub, &event, 0) == VAR_OK);
      if (batch) append_message(out, "batch", dump(list), 0);
      web.streams.events.fetch_add(static_cast<std::uint64_t>(gathered), std::memory_order_relaxed);
    } else if (Clock::now() - last_write >= kKeepAlive) {
      out = ": keep-alive\n\n";  // finds a client that has gone
    }
    if (!out.empty()) {
      open = mg_write(conn, out.data(), out.size()) > 0;
      out.clear();
      last_write = Clock::now();
    }
  }
  varc_unsubscribe(sub);
}

}  // namespace vard::http
