/*
 * Answers requests on the variables: a list built from a snapshot, one variable read or written,
 * and a short description of the server. A write passes the guard, the body limit, strict JSON,
 * the value's form and length and the variable's existence before the set procedure is called; the
 * first check that fails ends the request. After a write the variable is looked up again, so the
 * reply shows the row as the lookup gives it and not the text sent. Single rows and list rows
 * share one JSON writer and so have the same members.
 */
#include "api_routes.h"

#include <cstring>
#include <optional>
#include <string>

#include "common/event_format.h"
#include "common/strict_json.h"
#include "common/type_words.h"
#include "json_text.h"
#include "procedure_call.h"
#include "query_params.h"
#include "reply.h"
#include "store_snapshot.h"
#include "stream_entries.h"
#include "variable_reads.h"
#include "varstore/client.h"
#include "varstore/varstore.h"

namespace varstore::vard::http {

namespace {

constexpr std::size_t kMaxBody = kMaxWriteBody;

// A variable as the API writes it, keys ascending.
void append_row_json(std::string &out, const events::RecordView &r) {
  ObjectText o(out);
  o.text("desc", r.desc);
  o.number("id", r.id);
  o.text("initval", r.initval);
  o.text("name", r.name);
  o.boolean("persist", r.persist != 0);
  o.text("type", words::type_word(r.type));
  o.text("value", r.value);
}

// Sets just the fields of the record view that append_row_json reads; a member added to that JSON
// must be filled in here too.
void send_row(Exchange &ex, const VariableRow &row) {
  events::RecordView r;
  r.id = row.id;
  r.type = static_cast<std::uint8_t>(row.type);
  r.persist = row.persist ? 1 : 0;
  r.name = row.name;
  r.desc = row.desc;
  r.initval = row.initval;
  r.value = row.value;
  std::string body;
  append_row_json(body, r);
  send_reply(ex, 200, "application/json", body + "\n");
}

// The request body (the server holds at most kMaxBody bytes); nullopt after
// answering 413.
std::optional<std::string> read_body(Exchange &ex) {
  if (ex.body_too_large()) {
    send_error(ex, 413, "too_large",
               "the body may hold at most " + std::to_string(kMaxBody) + " bytes");
    return std::nullopt;
  }
  return ex.body();
}

// The value of {"value": ...} as the library's text: a string as it is, a
// number as JSON writes it.
std::optional<std::string> value_text(const nlohmann::json &body) {
  // A body {"value": 1.5} gives the text 1.5 and {"value": "on"} gives on; true, null, arrays and
  // objects give nullopt, which the caller answers with 400.
  if (!body.is_object() || !body.contains("value")) return std::nullopt;
  const auto &value = body["value"];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

int write_status(int rc) {
  switch (rc) {
    case VAR_OK:
      return 200;
    case VAR_ERR_NOT_FOUND:
      return 404;
    case VAR_ERR_LOCKED:
      return 409;
    case VAR_ERR_NO_SPACE:
      return 507;
    // A code without a case of its own counts as a value the store refused.
    default:
      return 422;
  }
}

void write_variable(Exchange &ex, WebContext &web, const std::string &name) {
  // Stands before the body is parsed and the name looked up, so a write that is not admitted never
  // gets as far as the set procedure.
  if (!web.guard.admit_write(ex)) return;
  const auto body = read_body(ex);
  if (!body) return;
  const common::StrictJson parsed = common::parse_strict_json(*body);
  switch (parsed.fault) {
    case common::StrictJson::Fault::kNone:
      break;
    case common::StrictJson::Fault::kSyntax:
      return send_error(ex, 400, "bad_json", "the body is not JSON");
    case common::StrictJson::Fault::kDuplicateKey:
      return send_error(ex, 400, "bad_json",
                        "the body gives the key \"" + parsed.detail + "\" twice");
    // The body is well-formed here and only its number does not fit, hence 422 where the two
    // faults above give 400.
    case common::StrictJson::Fault::kNumberTooLarge:
      return send_error(ex, 422, "bad_value",
                        "the number " + parsed.detail + " is too large for a real");
  }
  const auto text = value_text(parsed.value);
  if (!text) {
    send_error(ex, 400, "bad_request", "the body must be {\"value\": TEXT or NUMBER}");
    return;
  }
  // One byte stays free for the closing NUL, so 255 bytes pass and 256 are refused. JSON can carry
  // a NUL inside a string as an escape, and a reader of C strings would take it for the end of the
  // value.
  if (text->size() >= VAR_TEXT_SIZE || text->find('\0') != std::string::npos) {
    send_error(ex, 422, "bad_value", "a value is at most 255 bytes without NUL");
    return;
  }
  // Gives an unknown name its 404 before anything is written. The variable can still vanish later:
  // during the call, which write_status turns into 404, or after it, which the second lookup
  // catches.
  if (!find_variable(name)) {
    send_error(ex, 404, "not_found", "no variable is called " + name);
    return;
  }
  // Through the procedure, as a remote write: the wait for the disk and the
  // refusal on a full disk hold here as on every front end.
  const int rc = call_write(common::ProcedureId::kSetVar, {name, *text});
  if (rc != VAR_OK) {
    send_error(ex, write_status(rc), varc_result_word(rc),
               "the store refused the value (" + std::to_string(rc) + ")");
    return;
  }
  const auto row = find_variable(name);
  if (!row) {
    send_error(ex, 404, "not_found", "no variable is called " + name);
    return;
  }
  send_row(ex, *row);
}

}  // namespace

void serve_list(Exchange &ex, WebContext &web) {
  std::string error;
  const auto patterns = query_patterns(ex.query(), &error);
  if (!patterns) {
    send_error(ex, 400, "bad_names", error);
    return;
  }
  std::string rows;
  std::size_t count = 0;
  // The rows are gathered in full before anything is sent, so a snapshot that fails half-way is
  // answered with 503 and not with part of a list.
  const bool read =
      visit_snapshot(NamePatterns(*patterns), web.gate, &error, [&](const events::RecordView &r) {
        if (count++ > 0) rows += ',';
        append_row_json(rows, r);
      });
  if (!read) {
    send_error(ex, 503, "unavailable", "the store does not answer: " + error);
    return;
  }
  send_reply(ex, 200, "application/json",
             "{\"count\":" + std::to_string(count) + ",\"variables\":[" + rows + "]}\n");
}

void serve_variable(Exchange &ex, WebContext &web, std::string_view encoded) {
  // Every byte of a name escaped takes three characters: a longer path names none.
  const std::string name =
      encoded.size() <= VAR_NAME_SIZE * 3 ? url_decode(encoded, false) : std::string();
  // The limit applies to the decoded name, where %41 counts as one byte. A path too long to decode
  // became the empty string above and gets its 404 here as well.
  if (name.empty() || name.size() >= VAR_NAME_SIZE || name.find('\0') != std::string::npos) {
    send_error(ex, 404, "not_found", "no variable has that name (at most 31 characters)");
    return;
  }
  const std::string_view method = ex.method();
  if (method == "PUT" || method == "POST") {
    write_variable(ex, web, name);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    send_error(ex, 405, "bad_method", "use GET to read, PUT to write");
    return;
  }
  const auto row = find_variable(name);
  if (!row) {
    send_error(ex, 404, "not_found", "no variable is called " + name);
    return;
  }
  send_row(ex, *row);
}

void serve_info(Exchange &ex, WebContext &web) {
  // A remote-call module without the in-process change stream still serves
  // the list: the page then polls it.
  send_json(ex, 200,
            {{"server", "vard"},
             {"writes", web.guard.writes()},
             {"events", stream_entries() != nullptr},
             {"read_token", web.guard.reads_need_token()},
             {"token", web.guard.token_standing(ex)},
             {"token_header", kTokenHeader}});
}

}  // namespace varstore::vard::http
