// The JSON text of change-stream events that the web face's streams send:
// every kind carries its own fields and no others, strings are escaped (a
// quote, a backslash, control characters, markup) and text that is not
// UTF-8 is replaced rather than breaking the stream.
#include "event_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using varstore::vard::http::append_event_json;

template <std::size_t N>
void set(char (&field)[N], const std::string &text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

varc_event value_event(const std::string &name, const std::string &value) {
  varc_event e{};
  e.kind = VARC_EVENT_VALUE;
  e.seq = 18446744073709551615ull;  // the largest: printed whole, unsigned
  e.run_id = 0x0123456789abcdefull;
  e.time_ns = -5;
  e.id = 42;
  e.type = VAR_TYPE_STRING;
  e.skipped = 3;
  set(e.name, name);
  set(e.value, value);
  return e;
}

nlohmann::json parsed(const varc_event &e) {
  std::string text = "[";  // appended, not assigned: what was there stays
  append_event_json(text, e);
  text += "]";
  return nlohmann::json::parse(text).at(0);
}

TEST(EventJson, AValueEventIsCompactWithItsFieldsInKeyOrder) {
  std::string text;
  append_event_json(text, value_event("speed", "12.5"));
  EXPECT_EQ(text,
            R"({"id":42,"kind":"value","name":"speed","run":"0123456789abcdef",)"
            R"("seq":18446744073709551615,"skipped":3,"time_ns":-5,"type":"text","value":"12.5"})");
}

TEST(EventJson, EachKindCarriesItsOwnFields) {
  struct Case {
    int32_t kind;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> value_keys = {"id",      "kind",    "name", "run",  "seq",
                                               "skipped", "time_ns", "type", "value"};
  std::vector<std::string> definition_keys = value_keys;
  definition_keys.insert(definition_keys.end(), {"desc", "initval", "persist"});
  const Case cases[] = {
      {VARC_EVENT_VALUE, value_keys},
      {VARC_EVENT_DEFINE, definition_keys},
      {VARC_EVENT_CURRENT, definition_keys},
      {VARC_EVENT_CLEAR, {"kind", "run", "seq", "time_ns"}},
      {VARC_EVENT_SYNCED, {"kind", "run", "seq"}},
      {VARC_EVENT_RESYNC, {"kind", "reason", "run", "seq"}},
      {VARC_EVENT_STOPPED, {"kind", "run", "seq"}},
  };
  for (const Case &c : cases) {
    varc_event e = value_event("n", "1");
    e.kind = c.kind;
    e.persist = 1;
    e.reason = VARC_RESYNC_DROPPED;
    set(e.desc, "a description");
    set(e.initval, "0");
    const nlohmann::json j = parsed(e);
    std::vector<std::string> keys;
    for (const auto &item : j.items()) keys.push_back(item.key());
    std::vector<std::string> expected = c.keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected) << varc_event_word(c.kind);
    EXPECT_EQ(j.at("kind"), varc_event_word(c.kind));
    EXPECT_EQ(j.value("persist", true), true);
    EXPECT_EQ(j.value("desc", "a description"), "a description");
    EXPECT_EQ(j.value("reason", "dropped"), "dropped");
  }
}

TEST(EventJson, StringsAreEscapedAndTextThatIsNotUtf8IsReplaced) {
  const struct {
    std::string value;
    std::string expected;  // as the parsed JSON gives it back
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"say \"hi\"", "say \"hi\""},
      {"back\\slash", "back\\slash"},
      {"tab\tnew\nline\x01", "tab\tnew\nline\x01"},
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"", ""},
  };
  for (const auto &c : cases) {
    const nlohmann::json j = parsed(value_event(c.value, c.value));
    EXPECT_EQ(j.at("name").get<std::string>(), c.expected) << c.value;
    EXPECT_EQ(j.at("value").get<std::string>(), c.expected) << c.value;
  }
}

TEST(EventJson, FieldsFilledToTheirLastByteEndThere) {
  varc_event e = value_event("x", "y");
  std::memset(e.name, 'n', sizeof(e.name));  // no terminating NUL
  const nlohmann::json j = parsed(e);
  EXPECT_EQ(j.at("name").get<std::string>(), std::string(sizeof(e.name), 'n'));
  EXPECT_EQ(j.at("value"), "y");
}

}  // namespace
