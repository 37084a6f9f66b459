/*
 * Splits an INI text into lines and labels each one the way the parser would read it.
 * split_ini_lines feeds the lines in file order to one Classifier, which carries the current
 * section and last key from line to line, so a line cannot be classified on its own. Text and
 * break flag are kept unchanged, which lets the lines be joined back into the same content.
 */
#include "ini_lines.h"

#include <cctype>

namespace varstore::settings {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first position at or after `from` that holds one of `stops`, or a ';'
// that follows a blank; `end` when there is none.
std::size_t find_stop_or_comment(std::string_view text, std::size_t from, std::size_t end,
                                 std::string_view stops) {
  // A ';' right at `from` is not a comment, since no blank was seen yet: in "a=;b" the value is
  // ";b".
  bool after_blank = false;
  std::size_t at = from;
  for (; at < end; ++at) {
    char c = text[at];
    if (stops.find(c) != std::string_view::npos) break;
    if (after_blank && c == ';') break;
    after_blank = is_blank(c);
  }
  return at;
}

class Classifier {
 public:
  void classify(IniLine &line, bool first) {
    line.kind = LineKind::kBlank;
    line.section = section_;
    std::string_view text = reader_view(line.text);
    // Both cuts only shorten the end, so the offsets found below are also valid in line.text.
    text = text.substr(0, text.find('\0'));  // the parser sees C strings
    std::size_t begin = (first && text.substr(0, 3) == kByteOrderMark) ? 3 : 0;
    std::size_t end = text.size();
    while (end > begin && is_blank(text[end - 1])) --end;
    std::size_t start = begin;
    while (start < end && is_blank(text[start])) ++start;

    if (start == end || text[start] == ';' || text[start] == '#') return;
    // This test comes before those for '[' and '=', so under a key even an indented "[x]" or "b =
    // 2" is a continuation. Blank and comment lines returned earlier and leave the last key in
    // force.
    if (!last_key_.empty() && start > 0) {
      line.kind = LineKind::kContinuation;
      line.key = last_key_;
      line.value_begin = start;
      line.value_end = end;
      return;
    }
    if (text[start] == '[') {
      std::size_t close = find_stop_or_comment(text, start + 1, end, "]");
      if (close < end && text[close] == ']') {
        section_ = std::string(text.substr(start + 1, close - start - 1)).substr(0, kMaxNameLength);
        line.kind = LineKind::kSection;
        line.section = section_;
        // Without this, an indented line under the new header would continue a key of the previous
        // section.
        last_key_.clear();
      } else {
        line.kind = LineKind::kOther;
      }
      return;
    }
    std::size_t separator = find_stop_or_comment(text, start, end, "=:");
    if (separator == end || (text[separator] != '=' && text[separator] != ':')) {
      line.kind = LineKind::kOther;
      return;
    }
    std::size_t name_end = separator;
    while (name_end > start && is_blank(text[name_end - 1])) --name_end;
    // For "rate = 5 ; hz" the separator is at 5 and the search stops at the ';' at 9. Trimming
    // blanks then gives a value from 7 to 8, and the name ends at 4.
    std::size_t value_end = find_stop_or_comment(text, separator + 1, end, "");
    std::size_t value_begin = separator + 1;
    while (value_begin < value_end && is_blank(text[value_begin])) ++value_begin;
    while (value_end > value_begin && is_blank(text[value_end - 1])) --value_end;
    line.kind = LineKind::kKey;
    line.key = std::string(text.substr(start, name_end - start));
    line.value_begin = value_begin;
    line.value_end = value_end;
    // The parser remembers the key for continuation lines cut to its size.
    last_key_ = line.key.substr(0, kMaxNameLength);
  }

 private:
  std::string section_;
  std::string last_key_;
};

}  // namespace

bool is_blank(char c) {
  // The cast matters because isspace is undefined for negative values. '\r' counts as a blank, so
  // the CR of a CR LF break never ends up in a value.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool has_inline_comment(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == ';' && is_blank(text[i - 1])) return true;
  }
  return false;
}

std::string_view reader_view(std::string_view line) {
  return line.size() > kMaxLineLength ? std::string_view() : line;
}

std::vector<IniLine> split_ini_lines(std::string_view content) {
  std::vector<IniLine> lines;
  Classifier classifier;
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    bool has_break = end != std::string_view::npos;
    if (!has_break) end = content.size();
    IniLine line{
        std::string(content.substr(at, end - at)), has_break, LineKind::kBlank, {}, {}, 0, 0};
    classifier.classify(line, lines.empty());
    lines.push_back(std::move(line));
    // After a last line without a break this steps past the size and ends the loop. A text ending
    // in '\n' gets no extra empty line.
    at = end + 1;
  }
  return lines;
}

}  // namespace varstore::settings
