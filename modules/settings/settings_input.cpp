/*
 * Gatekeeper for settings writes: three predicates, one per text, judge length, forbidden
 * characters and blanks, and a single failure refuses the whole triple with one code.
 */
#include "settings_input.h"

#include <string_view>

#include "ini_lines.h"
#include "varstore/varstore.h"

namespace varstore::settings {
namespace {

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool blank_at_either_end(std::string_view text) {
  return !text.empty() && (is_blank(text.front()) || is_blank(text.back()));
}

bool section_ok(std::string_view section) {
  return !section.empty() && section.size() <= kMaxNameLength && !has_line_break(section) &&
         section.find(']') == std::string_view::npos && !has_inline_comment(section);
}

bool key_ok(std::string_view key) {
  return !key.empty() && key.size() <= kMaxNameLength && !has_line_break(key) &&
         key.find_first_of("=:") == std::string_view::npos &&
         std::string_view("[;#").find(key.front()) == std::string_view::npos &&
         !blank_at_either_end(key) && !has_inline_comment(key);
}

// Unlike a key, a value may be empty, of any length here, and may start with '#' or contain '='.
// So "a;b" passes, while "a ;b" is refused.
bool value_ok(std::string_view value) {
  return !has_line_break(value) && !blank_at_either_end(value) &&
         (value.empty() || value.front() != ';') && !has_inline_comment(value);
}

}  // namespace

int check_setting_input(const char *section, const char *key, const char *value) {
  // Must come first: the predicates take string views, and building one from a null pointer is
  // undefined.
  if (section == nullptr || key == nullptr || value == nullptr) return VAR_ERR_PARAM;
  return section_ok(section) && key_ok(key) && value_ok(value) ? 0 : VAR_ERR_PARAM;
}

}  // namespace varstore::settings
