// /metrics writes its gauge lines itself: each must be the line that
// prometheus-cpp's serializer writes for the same gauge, for every kind of
// value and for names that need escaping.
#include "gauge_text.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

namespace {

std::string serializer_line(std::int32_t id, const std::string &name, double value) {
  prometheus::ClientMetric m;
  m.label = {{"id", std::to_string(id)}, {"name", name}};
  m.gauge.value = value;
  prometheus::MetricFamily family{
      "vard_variable_value", "help", prometheus::MetricType::Gauge, {m}};
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, {family});
  const std::string all = text.str();
  // After the HELP and TYPE lines.
  return all.substr(all.find('\n', all.find('\n') + 1) + 1);
}

TEST(GaugeText, EachLineIsTheSerializersLine) {
  const double values[] = {0,
                           -0.0,
                           0.1,
                           123,
                           -1e300,
                           1e-300,
                           12345678901234567.0,
                           2.5,
                           3.14159265358979,
                           9007199254740993.0,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::nan("")};
  const std::string names[] = {"speed", "a\\b", "q\"uote", "line\nbreak", "~!{}="};
  for (const double value : values) {
    for (const std::string &name : names) {
      std::string line;
      varstore::vard::http::append_gauge_line(line, "vard_variable_value", 2147483647, name, value);
      EXPECT_EQ(line, serializer_line(2147483647, name, value)) << name << " " << value;
    }
  }
}

// From the store's text: as the serializer writes the number strtod reads.
TEST(GaugeText, AValueTextIsWrittenAsTheNumberItReads) {
  for (const char *text :
       {"0", "-0", "7", "123", "-123456789012345", "1234567890123456", "-12345678901234567", "007",
        "-", "", "1e3", "2.0", "0.1", "-2.5e-7", "abc", "9007199254740993"}) {
    std::string line;
    varstore::vard::http::append_gauge_line(line, "vard_variable_value", 3, "v", text);
    EXPECT_EQ(line, serializer_line(3, "v", std::strtod(text, nullptr))) << text;
  }
}

}  // namespace
