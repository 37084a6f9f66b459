// JSON parsing that refuses what nlohmann-json would take without a word: a
// key given twice in one object (it keeps the last, so a check of the first
// could be passed by one value and the other one used), and a number too
// large for a double (1e999; the parser's "number overflow").  For the web
// face's request bodies and varctl's JSON lines; header-only, as the rest of
// common/.
#ifndef VARSTORE_COMMON_STRICT_JSON_H
#define VARSTORE_COMMON_STRICT_JSON_H

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varstore::common {

struct StrictJson {
  enum class Fault { kNone, kSyntax, kDuplicateKey, kNumberTooLarge };
  nlohmann::json value;  // discarded unless fault is kNone
  Fault fault = Fault::kNone;
  std::string detail;  // the key given twice, or the number too large
};

inline StrictJson parse_strict_json(std::string_view text) {
  StrictJson out;
  std::vector<std::set<std::string>> open_objects;
  std::string twice;
  const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json &parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && parsed.is_string() &&
               !open_objects.back().insert(parsed.get<std::string>()).second && twice.empty()) {
      twice = parsed.get<std::string>();
    }
    return true;
  };
  try {
    out.value = nlohmann::json::parse(text, watch, true);
  } catch (const nlohmann::json::out_of_range &e) {
    // 406: a number that no double holds.
    out.fault = e.id == 406 ? StrictJson::Fault::kNumberTooLarge : StrictJson::Fault::kSyntax;
    const std::string what = e.what();
    const auto open = what.find('\'');
    const auto close = what.rfind('\'');
    if (open != std::string::npos && close > open)
      out.detail = what.substr(open + 1, close - open - 1);
    out.value = nlohmann::json(nlohmann::json::value_t::discarded);
    return out;
  } catch (const nlohmann::json::exception &) {
    out.fault = StrictJson::Fault::kSyntax;
    out.value = nlohmann::json(nlohmann::json::value_t::discarded);
    return out;
  }
  if (!twice.empty()) {
    out.fault = StrictJson::Fault::kDuplicateKey;
    out.detail = twice;
    out.value = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return out;
}

}  // namespace varstore::common

#endif
