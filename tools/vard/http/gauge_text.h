// One gauge line of the Prometheus text format, written straight into a
// buffer: `METRIC{id="ID",name="NAME"} VALUE`.  /metrics writes a line per
// numeric variable (100,000 and more): prometheus-cpp's serializer, built on
// streams, took most of a scrape's time for them.  The text is the one that
// serializer writes (label values escaped, 16 significant digits, Nan and
// +Inf/-Inf); a test holds the two together.
#ifndef VARSTORE_HTTP_GAUGE_TEXT_H
#define VARSTORE_HTTP_GAUGE_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace varstore::vard::http {

void append_gauge_line(std::string &out, std::string_view metric, std::int32_t id,
                       std::string_view name, double value);
// The value as the store's text: a number as strtod reads it (0 for none),
// a short decimal integer copied as it stands (the same text).
void append_gauge_line(std::string &out, std::string_view metric, std::int32_t id,
                       std::string_view name, std::string_view value);
// The line up to its value: `METRIC{id="ID",name="NAME"} `.
void begin_gauge_line(std::string &out, std::string_view metric, std::int32_t id,
                      std::string_view name);

}  // namespace varstore::vard::http

#endif
