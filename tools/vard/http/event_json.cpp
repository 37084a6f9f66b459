#include "event_json.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/type_words.h"
#include "store_view.h"

namespace varstore::vard::http {

namespace {

std::string run_text(std::uint64_t run_id) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(run_id));
  return text;
}

const char *reason_word(int32_t reason) {
  return reason == VARC_RESYNC_RESTART   ? "restart"
         : reason == VARC_RESYNC_DROPPED ? "dropped"
                                         : "reconnect";
}

// One "key": member, after a comma unless it is the first.
class ObjectText {
 public:
  explicit ObjectText(std::string &out) : out_(out) { out_ += '{'; }
  ~ObjectText() { out_ += '}'; }
  ObjectText(const ObjectText &) = delete;
  ObjectText &operator=(const ObjectText &) = delete;

  void text(const char *key, std::string_view value) {
    begin(key);
    // Printable ASCII without a quote or a backslash stands as it is (most
    // names and values); anything else is escaped by nlohmann-json as
    // dump_json does, text that is not UTF-8 replaced.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      out_ += '"';
      out_ += value;
      out_ += '"';
      return;
    }
    out_ += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // A NUL-terminated field of a fixed-size array.
  template <std::size_t N>
  void field(const char *key, const char (&value)[N]) {
    text(key, std::string_view(value, strnlen(value, N)));
  }
  template <class Integer>
  void number(const char *key, Integer value) {
    begin(key);
    out_ += std::to_string(value);
  }
  void boolean(const char *key, bool value) {
    begin(key);
    out_ += value ? "true" : "false";
  }

 private:
  void begin(const char *key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  std::string &out_;
  bool first_ = true;
};

}  // namespace

std::uint64_t event_resume_id(const varc_event &e) {
  return e.kind == VARC_EVENT_VALUE || e.kind == VARC_EVENT_DEFINE ? e.seq : 0;
}

void append_event_json(std::string &out, const varc_event &e) {
  // The keys in ascending order, as an object of nlohmann-json dumps them.
  const bool has_value =
      e.kind == VARC_EVENT_VALUE || e.kind == VARC_EVENT_DEFINE || e.kind == VARC_EVENT_CURRENT;
  const bool has_definition = has_value && e.kind != VARC_EVENT_VALUE;
  ObjectText o(out);
  if (has_definition) o.field("desc", e.desc);
  if (has_value) o.number("id", e.id);
  if (has_definition) o.field("initval", e.initval);
  o.text("kind", varc_event_word(e.kind));
  if (has_value) o.field("name", e.name);
  if (has_definition) o.boolean("persist", e.persist != 0);
  if (e.kind == VARC_EVENT_RESYNC) o.text("reason", reason_word(e.reason));
  o.text("run", run_text(e.run_id));
  o.number("seq", e.seq);
  if (has_value) o.number("skipped", e.skipped);
  if (has_value || e.kind == VARC_EVENT_CLEAR) o.number("time_ns", e.time_ns);
  if (has_value) {
    o.text("type", words::type_word(e.type));
    o.field("value", e.value);
  }
}

std::string dump_json(const nlohmann::json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varstore::vard::http
