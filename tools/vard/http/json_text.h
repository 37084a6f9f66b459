// JSON objects written straight into a buffer, keys in the order given (a
// caller gives them ascending, as an object of nlohmann-json dumps them).
// The web face writes every event of its streams and every row of a list
// so: an object tree per event or row cost more than the rest of the route.
#ifndef VARSTORE_HTTP_JSON_TEXT_H
#define VARSTORE_HTTP_JSON_TEXT_H

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace varstore::vard::http {

// One "key": member, after a comma unless it is the first.
class ObjectText {
 public:
  explicit ObjectText(std::string &out) : out_(out) { out_ += '{'; }
  ~ObjectText() { out_ += '}'; }
  ObjectText(const ObjectText &) = delete;
  ObjectText &operator=(const ObjectText &) = delete;

  void text(std::string_view key, std::string_view value) {
    begin(key);
    // Printable ASCII without a quote or a backslash stands as it is (most
    // names and values); anything else is escaped by nlohmann-json as
    // dump_json does, text that is not UTF-8 replaced.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      const std::size_t at = out_.size();
      out_.resize(at + value.size() + 2);
      out_[at] = '"';
      value.copy(out_.data() + at + 1, value.size());
      out_.back() = '"';
      return;
    }
    out_ += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  template <class Integer>
  void number(std::string_view key, Integer value) {
    begin(key);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
  }
  void boolean(std::string_view key, bool value) {
    begin(key);
    out_ += value ? "true" : "false";
  }

 private:
  void begin(std::string_view key) {
    out_.append(first_ ? "\"" : ",\"", first_ ? 1 : 2);
    first_ = false;
    out_.append(key);
    out_.append("\":", 2);
  }

  std::string &out_;
  bool first_ = true;
};

}  // namespace varstore::vard::http

#endif
