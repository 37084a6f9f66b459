// The JSON text of change-stream events that the web face's streams send:
// every kind carries its own fields and no others, strings are escaped (a
// quote, a backslash, control characters, markup) and text that is not
// UTF-8 is replaced rather than breaking the stream.
#include "event_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "varstore/varstore.h"

namespace {

using varstore::events::RecordView;
using varstore::vard::http::append_marker_json;
using varstore::vard::http::append_record_json;

// The leading zero shows that run is printed as 16 hex digits with its padding kept.
constexpr std::uint64_t kRun = 0x0123456789abcdefull;

// The figures differ from field to field, so a mix-up shows in the text, and the negative time
// checks that it is printed as signed.
RecordView value_record(std::string_view name, std::string_view value) {
  RecordView r;
  r.kind = varstore::events::kKindValue;
  r.seq = 18446744073709551615ull;  // the largest: printed whole, unsigned
  r.time_ns = -5;
  r.id = 42;
  r.type = VAR_TYPE_STRING;
  r.skipped = 3;
  r.name = name;
  r.value = value;
  return r;
}

nlohmann::json parsed(const RecordView &r) {
  // If the encoder assigned, the opening bracket would be lost and the parse would throw on the
  // closing one left over.
  std::string text = "[";  // appended, not assigned: what was there stays
  append_record_json(text, r, kRun);
  text += "]";
  return nlohmann::json::parse(text).at(0);
}

TEST(EventJson, AValueEventIsCompactWithItsFieldsInKeyOrder) {
  std::string text;
  append_record_json(text, value_record("speed", "12.5"), kRun);
  // Compared as text because parsing would hide the spacing and the order of the keys.
  EXPECT_EQ(text,
            R"({"id":42,"kind":"value","name":"speed","run":"0123456789abcdef",)"
            R"("seq":18446744073709551615,"skipped":3,"time_ns":-5,"type":"text","value":"12.5"})");
}

// Compares the complete set of keys for each kind, so a missing field fails as well as one too
// many.
TEST(EventJson, EachKindCarriesItsOwnFields) {
  struct Case {
    std::string kind;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> value_keys = {"id",      "kind",    "name", "run",  "seq",
                                               "skipped", "time_ns", "type", "value"};
  std::vector<std::string> definition_keys = value_keys;
  definition_keys.insert(definition_keys.end(), {"desc", "initval", "persist"});
  const Case cases[] = {
      {"value", value_keys},
      {"define", definition_keys},
      {"current", definition_keys},
      {"clear", {"kind", "run", "seq", "time_ns"}},
      {"synced", {"kind", "run", "seq"}},
      {"resync", {"kind", "reason", "run", "seq"}},
      {"stopped", {"kind", "run", "seq"}},
  };
  for (const Case &c : cases) {
    std::string text;
    // Kinds that are not records (synced, resync, stopped) map to 0 and go through the marker
    // encoder below.
    const int kind = c.kind == "value"     ? varstore::events::kKindValue
                     : c.kind == "define"  ? varstore::events::kKindDefine
                     : c.kind == "clear"   ? varstore::events::kKindClear
                     : c.kind == "current" ? varstore::events::kKindCurrent
                                           : 0;
    if (kind != 0) {
      RecordView r = value_record("n", "1");
      r.kind = static_cast<std::uint8_t>(kind);
      // Set for value and clear records too, where the key comparison then proves that these
      // fields are left out.
      r.persist = 1;
      r.desc = "a description";
      r.initval = "0";
      append_record_json(text, r, kRun);
    } else {
      // An empty reason must leave the key out altogether: synced and stopped expect no "reason".
      append_marker_json(text, c.kind, kRun, 7, c.kind == "resync" ? "dropped" : "");
    }
    const nlohmann::json j = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (const auto &item : j.items()) keys.push_back(item.key());
    std::vector<std::string> expected = c.keys;
    // The parsed object lists its keys sorted, while definition_keys has its three extra keys at
    // the end.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected) << c.kind;
    EXPECT_EQ(j.at("kind"), c.kind);
    EXPECT_EQ(j.at("run"), "0123456789abcdef");
    // value() returns the default when the key is absent, so these lines check a field only where
    // the kind has it. persist must be a JSON boolean: reading a number as bool would throw.
    EXPECT_EQ(j.value("persist", true), true);
    EXPECT_EQ(j.value("desc", "a description"), "a description");
    EXPECT_EQ(j.value("reason", "dropped"), "dropped");
  }
}

TEST(EventJson, StringsAreEscapedAndTextThatIsNotUtf8IsReplaced) {
  // The parser undoes the escapes, so valid text must come back unchanged, including the two- and
  // three-byte characters. Only the lone \xff differs, returning as the three bytes of U+FFFD. A
  // raw control character or an invalid byte in the output would make the parse throw.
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
    // The same text serves as name and as value, so both fields are put through the escaping.
    const nlohmann::json j = parsed(value_record(c.value, c.value));
    EXPECT_EQ(j.at("name").get<std::string>(), c.expected) << c.value;
    EXPECT_EQ(j.at("value").get<std::string>(), c.expected) << c.value;
  }
}

}  // namespace
