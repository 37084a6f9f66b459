#include "alarm_routes.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "common/procedure_catalog.h"
#include "procedure_json.h"
#include "query_params.h"
#include "reply.h"
#include "varstore/client.h"
#include "varstore/varstore.h"
#include "write_body.h"

namespace varstore::vard::http {

namespace {

using common::ProcedureId;
using nlohmann::json;

// What the user of a write is recorded as: kWebUser, or kWebUser ":" NAME.
constexpr std::string_view kWebUser = "web";
constexpr std::size_t kMaxUserName = 27;  // with "web:", the 31 bytes of a user

// The acts of POST /api/v1/alarms/NAME/ACT.
struct Act {
  std::string_view word;
  ProcedureId procedure;
  int out;  // for alarm_out_of_service: 1 out, 0 back in; -1 for the others
};
constexpr Act kActs[] = {
    {"ack", ProcedureId::kAlarmAck, -1},
    {"shelve", ProcedureId::kAlarmShelve, -1},
    {"unshelve", ProcedureId::kAlarmUnshelve, -1},
    {"out_of_service", ProcedureId::kAlarmOutOfService, 1},
    {"in_service", ProcedureId::kAlarmOutOfService, 0},
};

int status_of(int result) {
  switch (result) {
    case VAR_OK:
      return 200;
    case VAR_ERR_NOT_FOUND:
      return 404;
    case VAR_ERR_UNAVAILABLE:
      return 503;
    case VAR_ERR_NO_SPACE:
      return 507;
    case VAR_ERR_FILE:
      return 500;
    default:
      return 422;
  }
}

std::string_view error_word(int result) {
  switch (result) {
    case VAR_ERR_NOT_FOUND:
      return "not_found";
    case VAR_ERR_UNAVAILABLE:
      return "no_alarms";
    case VAR_ERR_PARAM:
      return "refused";
    default:
      return varc_result_word(result);
  }
}

// A text of the list as a number: null when it is empty (or 0 for a time,
// which says "none").
json number_or_null(const json &text, bool zero_is_none) {
  if (!text.is_string() || text.get<std::string>().empty()) return nullptr;
  try {
    const double v = std::stod(text.get<std::string>());
    return zero_is_none && v == 0 ? json(nullptr) : json(v);
  } catch (const std::exception &) {
    return nullptr;
  }
}

// One row of alarm_list as the web face gives it: times and the limit as
// numbers, out_of_service as true/false.
json alarm_row(json row) {
  row["changed"] = number_or_null(row["changed"], true);
  row["shelved_until"] = number_or_null(row["shelved_until"], true);
  row["limit"] = number_or_null(row["limit"], false);
  row["out_of_service"] = row.value("out_of_service", 0) != 0;
  return row;
}

// The rows of alarm_list (every defined alarm with `all`); nullopt after
// answering when the call failed.
std::optional<json> list_rows(Exchange &ex, bool all) {
  json reply =
      call_with_json(common::procedure_entry(ProcedureId::kAlarmList), {{"all", all ? 1 : 0}});
  const int result = reply.value("result", VAR_ERR_RPC);
  if (result != VAR_OK) {
    send_error(ex, status_of(result), error_word(result),
               reply.value("error", "the alarms do not answer (" + std::to_string(result) + ")"));
    return std::nullopt;
  }
  json rows = json::array();
  for (json &row : reply["alarms"]) rows.push_back(alarm_row(std::move(row)));
  return rows;
}

std::optional<json> find_row(Exchange &ex, const std::string &name) {
  auto rows = list_rows(ex, true);
  if (!rows) return std::nullopt;
  for (json &row : *rows) {
    if (row.value("name", "") == name) return std::move(row);
  }
  return json(nullptr);
}

// GET /api/v1/alarms[?all=1]
void serve_list(Exchange &ex) {
  const std::string all = query_value(ex.query(), "all").value_or("0");
  if ((all != "0" && all != "1") || query_count(ex.query(), "all") > 1) {
    return send_error(ex, 400, "bad_request", "all is 1 (every defined alarm) or 0 (the default)");
  }
  auto rows = list_rows(ex, all == "1");
  if (!rows) return;
  send_json(ex, 200, {{"count", rows->size()}, {"alarms", std::move(*rows)}});
}

// GET /api/v1/alarms/NAME: its state and the history of its transitions.
void serve_one(Exchange &ex, const std::string &name) {
  auto row = find_row(ex, name);
  if (!row) return;
  if (row->is_null()) return send_error(ex, 404, "not_found", "no alarm is defined for " + name);
  json history =
      call_with_json(common::procedure_entry(ProcedureId::kAlarmHistory), {{"name", name}});
  const int result = history.value("result", VAR_ERR_RPC);
  if (result != VAR_OK) {
    return send_error(ex, status_of(result), error_word(result),
                      "the alarm's history cannot be read (" + std::to_string(result) + ")");
  }
  json entries = json::array();
  for (json &e : history["history"]) {
    e["time"] = number_or_null(e["time"], false);
    e["limit"] = number_or_null(e["limit"], false);
    const int flags = e.value("flags", 0);
    e.erase("flags");
    e["shelved"] = (flags & 1) != 0;
    e["out_of_service"] = (flags & 2) != 0;
    entries.push_back(std::move(e));
  }
  send_json(ex, 200, {{"alarm", std::move(*row)}, {"history", std::move(entries)}});
}

// The write's body as an object of the members it may hold; nullopt after
// answering.  An empty body is {}.
std::optional<json> body_object(Exchange &ex, const std::set<std::string_view> &members) {
  json body = json::object();
  if (!ex.body().empty() || ex.body_too_large()) {
    auto parsed = read_json_body(ex);
    if (!parsed) return std::nullopt;
    body = std::move(*parsed);
  }
  if (!body.is_object()) {
    send_error(ex, 400, "bad_request", "the body must be a JSON object");
    return std::nullopt;
  }
  for (const auto &[key, value] : body.items()) {
    if (!members.contains(key)) {
      std::string known;
      for (std::string_view m : members) known += (known.empty() ? "" : ", ") + std::string(m);
      send_error(ex, 400, "bad_request",
                 "the body has no member \"" + key + "\" here (it takes " + known + ")");
      return std::nullopt;
    }
    if (key != "seconds" && key != "until" && !value.is_string()) {
      send_error(ex, 400, "bad_request", "\"" + key + "\" must be a string");
      return std::nullopt;
    }
  }
  return body;
}

// "web" or "web:NAME"; nullopt after answering for a name that is not one.
std::optional<std::string> web_user(Exchange &ex, const json &body) {
  const std::string name = body.value("user", "");
  if (name.empty()) return std::string(kWebUser);
  const bool plain =
      name.size() <= kMaxUserName && name.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789._@-") == std::string::npos;
  if (!plain) {
    send_error(ex, 422, "bad_value",
               "user is at most " + std::to_string(kMaxUserName) +
                   " of the characters A-Z a-z 0-9 . _ @ -");
    return std::nullopt;
  }
  return std::string(kWebUser) + ":" + name;
}

// The seconds of a shelve from "seconds" or "until" (seconds since the
// epoch); nullopt after answering.
std::optional<std::int32_t> shelve_seconds(Exchange &ex, const json &body) {
  const bool has_seconds = body.contains("seconds"), has_until = body.contains("until");
  if (has_seconds == has_until) {
    send_error(ex, 400, "bad_request",
               "a shelve gives \"seconds\" (how long) or \"until\" (seconds since the epoch)");
    return std::nullopt;
  }
  const json &given = has_seconds ? body["seconds"] : body["until"];
  if (!given.is_number()) {
    send_error(ex, 400, "bad_request",
               std::string("\"") + (has_seconds ? "seconds" : "until") + "\" must be a number");
    return std::nullopt;
  }
  double seconds = given.get<double>();
  if (has_until) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    seconds = std::ceil(seconds - now);
  }
  // The procedure says what a shelve may last; out of int32, it is out of range too.
  if (!std::isfinite(seconds) || seconds < -1 || seconds > 1e9) seconds = -1;
  return static_cast<std::int32_t>(seconds);
}

// Calls an alarm procedure with the request and answers with the alarm as
// it stands after it (null once removed).
void act(Exchange &ex, ProcedureId procedure, const json &request, const std::string &name) {
  const json reply = call_with_json(common::procedure_entry(procedure), request);
  const int result = reply.value("result", VAR_ERR_RPC);
  if (result != VAR_OK) {
    const std::string message = reply.value("message", reply.value("error", ""));
    return send_error(ex, status_of(result), error_word(result),
                      message.empty() ? "refused (" + std::to_string(result) + ")" : message);
  }
  auto row = find_row(ex, name);
  if (!row) return;
  send_json(ex, 200, {{"message", reply.value("message", "")}, {"alarm", std::move(*row)}});
}

void write(Exchange &ex, WebContext &web, const std::string &name, std::string_view verb) {
  if (!web.guard.admit_write(ex)) return;
  const std::string_view method = ex.method();
  const Act *found = nullptr;
  for (const Act &a : kActs) {
    if (a.word == verb) found = &a;
  }
  if (!verb.empty() && found == nullptr) {
    return send_error(
        ex, 404, "not_found",
        "no act " + std::string(verb) + " (ack, shelve, unshelve, out_of_service, in_service)");
  }
  if (found != nullptr && method != "POST")
    return send_error(ex, 405, "bad_method", "an act on an alarm is a POST");
  if (found == nullptr && method != "PUT" && method != "DELETE")
    return send_error(ex, 405, "bad_method",
                      "PUT sets the definition, DELETE removes it, POST .../ACT acts");
  const bool setting = found == nullptr && method == "PUT";
  const bool shelving = found != nullptr && found->procedure == ProcedureId::kAlarmShelve;
  std::set<std::string_view> members = {"user", "comment"};
  if (setting) members.insert("definition");
  if (shelving) members.insert({"seconds", "until"});
  const auto body = body_object(ex, members);
  if (!body) return;
  const auto user = web_user(ex, *body);
  if (!user) return;
  json request = {{"name", name}, {"user", *user}, {"comment", body->value("comment", "")}};
  if (setting) {
    if (!body->contains("definition"))
      return send_error(ex, 400, "bad_request", "the body must give \"definition\"");
    request["definition"] = (*body)["definition"];
    return act(ex, ProcedureId::kAlarmSet, request, name);
  }
  if (found == nullptr) return act(ex, ProcedureId::kAlarmRemove, request, name);
  if (shelving) {
    // A shelve hides an alarm from the night shift: it says why.
    if (request["comment"].get<std::string>().empty())
      return send_error(ex, 400, "bad_request", "a shelve needs a \"comment\": why it is shelved");
    const auto seconds = shelve_seconds(ex, *body);
    if (!seconds) return;
    request["seconds"] = *seconds;
  }
  if (found->out >= 0) request["out"] = found->out;
  act(ex, found->procedure, request, name);
}

}  // namespace

void serve_alarms(Exchange &ex, WebContext &web, std::string_view rest) {
  const std::string_view method = ex.method();
  const bool reading = method == "GET" || method == "HEAD";
  if (rest.empty() || rest == "/") {
    if (!reading) return send_error(ex, 405, "bad_method", "the list of alarms is read-only");
    return serve_list(ex);
  }
  rest.remove_prefix(1);
  const std::size_t slash = rest.find('/');
  const std::string_view encoded = rest.substr(0, slash);
  const std::string_view verb =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // Every byte of a name escaped takes three characters: a longer path names none.
  const std::string name =
      encoded.size() <= VAR_NAME_SIZE * 3 ? url_decode(encoded, false) : std::string();
  if (name.empty() || name.size() >= VAR_NAME_SIZE || name.find('\0') != std::string::npos) {
    return send_error(ex, 404, "not_found", "no variable has that name (at most 31 characters)");
  }
  if (reading) {
    if (!verb.empty()) return send_error(ex, 405, "bad_method", "an act on an alarm is a POST");
    return serve_one(ex, name);
  }
  write(ex, web, name, verb);
}

}  // namespace varstore::vard::http
