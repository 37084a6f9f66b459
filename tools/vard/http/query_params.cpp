/*
 * Cuts a request's query string into decoded values and checks them as name lists or bounded
 * numbers. Lookups go through get_nth, which scans the raw query from its start and decodes a
 * value only after its pair has been cut out, so an encoded '&' stays part of the value. An absent
 * parameter is told apart from an empty one, and a value that fails its check is described in
 * *error.
 */
#include "query_params.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/name_rule.h"
#include "varstore/client.h"

namespace varstore::vard::http {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value of occurrence `nth` of `name`; -1 when absent.
int get_nth(const char *query, const char *name, std::string &out, std::size_t nth) {
  if (query == nullptr) return -1;
  const std::string_view wanted(name);
  std::string_view rest(query);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // The size test comes first so that pair[wanted.size()] exists. A bare "names" without '=' is
    // passed over like another parameter, while "names=" is found with an empty value and returns
    // 0.
    if (pair.size() <= wanted.size() || pair.substr(0, wanted.size()) != wanted ||
        pair[wanted.size()] != '=') {
      continue;
    }
    // Each earlier match uses up one of nth: for nth 1, "a=1&a=2" passes over the first pair and
    // decodes the second.
    if (nth-- > 0) continue;
    out = url_decode(pair.substr(wanted.size() + 1), true);
    return static_cast<int>(out.size());
  }
  return -1;
}

}  // namespace

std::string url_decode(std::string_view text, bool form_encoding) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two characters must follow the '%': "%41" gives 4 * 16 + 1 = 65, an 'A', while "%4" comes
    // out unchanged.
    const int high = c == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += form_encoding && c == '+' ? ' ' : c;
    }
  }
  return out;
}

std::optional<std::string> query_value(const char *query, const char *name) {
  std::string value;
  if (get_nth(query, name, value, 0) < 0) return std::nullopt;
  return value;
}

std::size_t query_count(const char *query, const char *name) {
  std::string value;
  std::size_t n = 0;
  while (get_nth(query, name, value, n) >= 0) ++n;
  return n;
}

std::optional<std::vector<std::string>> query_patterns(const char *query, std::string *error) {
  std::vector<std::string> patterns;
  std::string value;
  // The value is decoded before it is split, so "%2C" separates items just as a plain comma does.
  // Without any names parameter the list stays empty, which NamePatterns takes as every name.
  for (std::size_t nth = 0; get_nth(query, "names", value, nth) >= 0; ++nth) {
    std::stringstream items(value);
    std::string item;
    while (std::getline(items, item, ',')) {
      if (item.empty()) continue;
      // A name, or the start of one followed by '*': a pattern that no name
      // can match is a mistake to tell, not an empty answer.
      const bool prefix = item.back() == '*';
      const std::string_view stem(item.data(), item.size() - (prefix ? 1 : 0));
      const bool fits = prefix ? names::is_name_start(stem) : names::is_name(stem);
      if (item.size() >= VARC_PATTERN_SIZE || !fits) {
        *error = "'" + item +
                 "' is not a name or a prefix ending in '*' (letters, digits and '_', not "
                 "starting with a digit; at most 31 characters)";
        return std::nullopt;
      }
      patterns.push_back(item);
    }
    if (patterns.size() > VARC_MAX_PATTERNS) {
      *error = "at most " + std::to_string(VARC_MAX_PATTERNS) + " names or prefixes";
      return std::nullopt;
    }
  }
  return patterns;
}

namespace {

// A bound as a reader writes it: 86400000, 1798880000.5, 1e300 (never 300
// digits).
std::string bound_text(double bound) {
  char text[32];
  if (std::fabs(bound) < 1e15) {
    // Plain digits, a fraction to the microsecond at most (a bound of
    // seconds since the epoch is read as one).
    std::snprintf(text, sizeof text, "%.6f", bound);
    std::string out(text);
    // The text has a point here, so only zeros of the fraction go: 86400000.000000 becomes
    // "86400000." and then loses the point.
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
    return out;
  } else {
    std::snprintf(text, sizeof text, "%g", bound);
  }
  std::string out(text);
  const auto plus = out.find("e+");
  if (plus != std::string::npos) out.erase(plus + 1, 1);
  return out;
}

}  // namespace

std::optional<double> query_number(const char *query, const char *name, double fallback, double low,
                                   double high, std::string *error) {
  const auto text = query_value(query, name);
  if (!text) return fallback;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(*text, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  // Empty text needs its own test, since used and the size are then both 0. "12abc" fails because
  // stod stops after 2 of 5 characters, and the negated range test also turns away NaN, for which
  // both comparisons are false.
  if (text->empty() || used != text->size() || !(value >= low && value <= high)) {
    *error =
        std::string(name) + " must be a number from " + bound_text(low) + " to " + bound_text(high);
    return std::nullopt;
  }
  return value;
}

}  // namespace varstore::vard::http
