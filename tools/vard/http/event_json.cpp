/*
 * Turns change stream records and markers into JSON objects appended to a caller's string, and
 * picks which records carry a seq to resume from. Both append functions write their keys by hand
 * in ascending order, so a new field must go in at its alphabetical place. They share a per-thread
 * cache of the run id's text.
 */
#include "event_json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "common/type_words.h"
#include "json_text.h"

namespace varstore::vard::http {

namespace {

// The run id as 16 hex digits; the last one is kept, as a stream's events
// all carry the same run.
const std::string &run_text(std::uint64_t run_id) {
  // One pair per thread needs no lock. Run 0 matches the initial text; run 42 gives
  // 000000000000002a. The reference returned holds its text only until this thread asks for
  // another run.
  thread_local std::uint64_t last = 0;
  thread_local std::string text = "0000000000000000";
  if (run_id != last) {
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(run_id));
    text = digits;
    last = run_id;
  }
  return text;
}

}  // namespace

std::uint64_t record_resume_id(const events::RecordView &r) {
  return r.kind == events::kKindValue || r.kind == events::kKindDefine ? r.seq : 0;
}

void append_record_json(std::string &out, const events::RecordView &r, std::uint64_t run_id) {
  // The keys in ascending order, as an object of nlohmann-json dumps them.
  const bool has_value = r.kind != events::kKindClear;
  // A clear record thus has just kind, run, seq and time_ns; a value record adds id, name,
  // skipped, type and value, but no definition fields.
  const bool has_definition = has_value && r.kind != events::kKindValue;
  ObjectText o(out);
  if (has_definition) o.text("desc", r.desc);
  if (has_value) o.number("id", r.id);
  if (has_definition) o.text("initval", r.initval);
  o.text("kind", words::kind_word(r.kind));
  if (has_value) o.text("name", r.name);
  if (has_definition) o.boolean("persist", r.persist != 0);
  o.text("run", run_text(run_id));
  o.number("seq", r.seq);
  if (has_value) o.number("skipped", r.skipped);
  o.number("time_ns", r.time_ns);
  if (has_value) {
    o.text("type", words::type_word(r.type));
    o.text("value", r.value);
  }
}

void append_marker_json(std::string &out, std::string_view kind, std::uint64_t run_id,
                        std::uint64_t seq, std::string_view reason) {
  ObjectText o(out);
  o.text("kind", kind);
  if (!reason.empty()) o.text("reason", reason);
  o.text("run", run_text(run_id));
  o.number("seq", seq);
}

std::string dump_json(const nlohmann::json &j) {
  // Indent -1 means no line breaks; the default error handler would throw on bad UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varstore::vard::http
