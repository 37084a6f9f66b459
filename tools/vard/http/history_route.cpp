/*
 * Answers a history request in stages: parse the query against the current time, take one of a few
 * read slots, read the archive, then turn the series into JSON. A fault at any stage sends its own
 * error reply and returns, so nothing of a partly read answer goes out. The slot counter lives in
 * the web context and is shared by the requests running at once.
 */
#include "history_route.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

#include "history_query.h"
#include "history_reads.h"
#include "reply.h"
#include "varstore/client.h"

namespace varstore::vard::http {

namespace {

// Of the web face's 8 I/O threads.
constexpr int kMaxHistoryReads = 4;

double seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A value as JSON: a number for a number variable (the text when it does not
// read as one), the text for a text variable.
nlohmann::json value_json(const std::string &type, const std::string &text) {
  if (type == "text") return text;
  char *end = nullptr;
  const double n = std::strtod(text.c_str(), &end);
  // The whole text must read as a number, so "12abc" stays text. The empty text needs its own test
  // because strtod stops at its terminator as if all had been read; infinities and NaN stay text
  // because JSON has no number for them.
  if (text.empty() || *end != '\0' || !std::isfinite(n)) return text;
  // Below 2^53 a double holds every whole number exactly, and the cast fits a long long. So "42"
  // of an int variable is written 42 and not 42.0.
  if (type == "int" && n == std::floor(n) && std::fabs(n) < 9007199254740992.0) {
    return static_cast<long long>(n);
  }
  return n;
}

nlohmann::json values_json(const std::string &type, const std::vector<std::string> &texts) {
  // Starting from an explicit array makes an empty series come out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const std::string &text : texts) out.push_back(value_json(type, text));
  return out;
}

// NaN (a bucket without a number) as null.
nlohmann::json numbers_json(const std::vector<double> &numbers) {
  nlohmann::json out = nlohmann::json::array();
  for (const double n : numbers) out.push_back(std::isfinite(n) ? nlohmann::json(n) : nullptr);
  return out;
}

nlohmann::json series_json(const HistorySeries &s, const HistoryQuery &query) {
  nlohmann::json out = {{"name", s.name},
                        {"type", s.type.empty() ? nullptr : nlohmann::json(s.type)},
                        {"time", numbers_json(s.time)}};
  if (query.points > 0) {
    out["min"] = numbers_json(s.min);
    out["max"] = numbers_json(s.max);
    out["mean"] = numbers_json(s.mean);
    out["last"] = values_json(s.type, s.last);
    out["count"] = s.count;
  } else {
    out["value"] = values_json(s.type, s.value);
  }
  // An answer for one time has no window, so it carries neither before nor next.
  if (query.at) return out;
  out["before"] = s.before ? nlohmann::json{{"time", s.before->time},
                                            {"value", value_json(s.type, s.before->value)}}
                           : nlohmann::json(nullptr);
  if (query.points == 0) out["next"] = s.next ? nlohmann::json(*s.next) : nlohmann::json(nullptr);
  return out;
}

}  // namespace

void serve_history(Exchange &ex, WebContext &web) {
  HistoryQueryError fault;
  const auto query = parse_history_query(ex.query(), seconds_now(), &fault);
  if (!query) return send_error(ex, 400, fault.word, fault.message);
  // A read of the archive holds one of the server's few I/O threads while it
  // runs: a few at once leave the others to the rest of the web face.
  struct Slot {
    std::atomic<int> &count;
    const bool taken;
    // The count goes up before it is compared: callers that find 0 to 3 get a slot, one that finds
    // 4 does not. A refused caller has been counted too, which is why the destructor takes one off
    // without looking at taken.
    explicit Slot(std::atomic<int> &c) : count(c), taken(c.fetch_add(1) < kMaxHistoryReads) {}
    ~Slot() { count.fetch_sub(1); }
  } slot(web.history_reads);
  if (!slot.taken) {
    return send_error(ex, 503, "busy",
                      "at most " + std::to_string(kMaxHistoryReads) +
                          " history reads at once: try again in a moment");
  }
  const HistoryAnswer answer = read_history(*query);
  switch (answer.outcome) {
    case HistoryAnswer::Outcome::kOk:
      break;
    case HistoryAnswer::Outcome::kUnavailable:
      return send_error(ex, 503, "no_history", answer.message);
    case HistoryAnswer::Outcome::kRefused:
      // A parameter the archive rejects is the client's error; other refusals are reported as the
      // server's.
      return send_error(ex, answer.result == VAR_ERR_PARAM ? 400 : 503,
                        varc_result_word(answer.result), answer.message);
  }
  nlohmann::json series = nlohmann::json::array();
  for (const HistorySeries &s : answer.series) series.push_back(series_json(s, *query));
  nlohmann::json body;
  if (query->at) {
    body = {{"at", *query->at}, {"series", std::move(series)}};
  } else {
    // The window is echoed as parsed, so a client that gave `since` learns the two ends that were
    // used.
    body = {{"from", query->from}, {"to", query->to}, {"series", std::move(series)}};
    if (query->points > 0) body["points"] = query->points;
  }
  send_json(ex, 200, body);
}

}  // namespace varstore::vard::http
