// The web face's reading of a URL: percent-decoding of a path and of query
// values, and the parameters found in a query string, as browsers, curl and
// scripts send them.
#include "query_params.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using varstore::vard::http::query_count;
using varstore::vard::http::query_number;
using varstore::vard::http::query_value;
using varstore::vard::http::url_decode;

TEST(HttpQueryParams, PercentDecodingOfPathsAndQueryValues) {
  const struct {
    const char *text;
    bool form;
    std::string decoded;
  } cases[] = {
      {"motor_1", false, "motor_1"},
      {"%6Dotor%5f1", false, "motor_1"},     // either case of hex digits
      {"a+b", false, "a+b"},                 // '+' is itself in a path
      {"a+b%2B", true, "a b+"},              // a blank in a query, "%2B" the plus
      {"caf%C3%A9", false, "caf\xC3\xA9"},   // UTF-8 byte by byte
      {"%00", false, std::string(1, '\0')},  // a NUL is decoded; callers refuse it
      {"100%", false, "100%"},               // a '%' without two digits stands
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%%41", false, "%A"},
      {"", true, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(url_decode(c.text, c.form), c.decoded) << c.text;
  }
}

TEST(HttpQueryParams, ParametersAreFoundByTheirWholeName) {
  const char *query = "names=sp%2A&token=a+b&names=temp&tokens=x&=y&batch&deadband=5e1";
  EXPECT_EQ(query_value(query, "names"), "sp*");
  EXPECT_EQ(query_value(query, "token"), "a b");
  EXPECT_EQ(query_count(query, "names"), 2u);
  EXPECT_EQ(query_count(query, "token"), 1u) << "tokens= is another name";
  EXPECT_EQ(query_value(query, "batch"), std::nullopt) << "a name without '=' has no value";
  EXPECT_EQ(query_value(query, "Names"), std::nullopt) << "names are compared exactly";
  EXPECT_EQ(query_value(nullptr, "names"), std::nullopt);
  EXPECT_EQ(query_value("names=", "names"), "");

  std::string error;
  EXPECT_EQ(query_number(query, "deadband", 0, 0, 100, &error), 50.0);
  EXPECT_EQ(query_number(query, "interval_ms", 7, 0, 100, &error), 7.0) << "absent: the fallback";
  EXPECT_EQ(query_number("deadband=1%30", "deadband", 0, 0, 100, &error), 10.0);
  EXPECT_EQ(query_number("deadband=x", "deadband", 0, 0, 100, &error), std::nullopt);
  EXPECT_NE(error.find("deadband must be a number from"), std::string::npos) << error;
}

}  // namespace
