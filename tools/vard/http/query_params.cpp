#include "query_params.h"

#include <civetweb.h>

#include <cstring>
#include <sstream>

#include "common/name_rule.h"
#include "varstore/client.h"

namespace varstore::vard::http {

namespace {

constexpr std::size_t kMaxValue = 64 * 1024;

// civetweb decodes occurrence `nth` of `name`; -1 when absent.
int get_nth(const char *query, const char *name, std::string &out, std::size_t nth) {
  if (query == nullptr) return -1;
  out.assign(kMaxValue, '\0');
  const int n = mg_get_var2(query, std::strlen(query), name, out.data(), out.size(), nth);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

}  // namespace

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
  if (text->empty() || used != text->size() || !(value >= low && value <= high)) {
    *error = std::string(name) + " must be a number from " + std::to_string(low) + " to " +
             std::to_string(high);
    return std::nullopt;
  }
  return value;
}

}  // namespace varstore::vard::http
