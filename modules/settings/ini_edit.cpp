#include "ini_edit.h"

#include <optional>
#include <vector>

#include "ini_lines.h"
#include "ini_read.h"
#include "varstore/varstore.h"

namespace varstore::settings {
namespace {

// The line break of the file: CR LF when its first line ends so.
std::string line_break_of(const std::vector<IniLine> &lines) {
  if (!lines.empty() && lines[0].has_break && !lines[0].text.empty() &&
      lines[0].text.back() == '\r') {
    return "\r\n";
  }
  return "\n";
}

std::string join(const std::vector<IniLine> &lines) {
  std::string text;
  for (const IniLine &line : lines) {
    text += line.text;
    if (line.has_break) text += '\n';
  }
  return text;
}

// Gives the line a break, when it had none, before lines are put behind it.
void end_line(IniLine &line, const std::string &line_break) {
  if (line.has_break) return;
  if (line_break == "\r\n") line.text += '\r';
  line.has_break = true;
}

IniLine new_line(std::string text, const std::string &line_break) {
  if (line_break == "\r\n") text += '\r';
  return IniLine{std::move(text), true, LineKind::kBlank, {}, {}, 0, 0};
}

// The line that holds the key's value as the reader takes it: the last key
// or continuation line that assigns it.
std::optional<std::size_t> find_assignment(const std::vector<IniLine> &lines,
                                           const std::string &section, const std::string &key) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const IniLine &line = lines[i];
    bool assigns = (line.kind == LineKind::kKey || line.kind == LineKind::kContinuation) &&
                   line.section == section && line.key == key;
    if (assigns) found = i;
  }
  return found;
}

// Replaces the value of the key line `at`; its continuation lines go (they
// would give the key other values).  Returns the new length of the line.
std::size_t replace_value(std::vector<IniLine> &lines, std::size_t at, const std::string &value) {
  // A continuation line is the last assignment: change the key line it
  // continues (there always is one above it).
  while (at > 0 && lines[at].kind != LineKind::kKey) --at;
  IniLine &line = lines[at];
  std::string_view old_text = line.text;
  std::string_view tail = old_text.substr(line.value_end);
  std::string text(old_text.substr(0, line.value_begin));
  text.append(value);
  if (!tail.empty() && tail[0] == ';') text += ' ';  // keeps the comment a comment
  text.append(tail);
  line.text = std::move(text);
  std::size_t length = line.text.size();
  std::size_t next = at + 1;
  while (next < lines.size() && lines[next].kind != LineKind::kKey &&
         lines[next].kind != LineKind::kSection) {
    if (lines[next].kind == LineKind::kContinuation) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(next));
    } else {
      ++next;
    }
  }
  return length;
}

// Adds the key to the last part of the section: behind its last key (and
// that key's continuation lines), else right behind its header.  False when
// the file has no such section.
bool add_to_section(std::vector<IniLine> &lines, const std::string &section, IniLine line,
                    const std::string &line_break) {
  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == LineKind::kSection && lines[i].section == section) header = i;
  }
  if (!header) return false;
  std::size_t after = *header;
  for (std::size_t i = *header + 1; i < lines.size() && lines[i].kind != LineKind::kSection; ++i) {
    if (lines[i].kind == LineKind::kKey || lines[i].kind == LineKind::kContinuation) after = i;
  }
  end_line(lines[after], line_break);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1), std::move(line));
  return true;
}

void add_section(std::vector<IniLine> &lines, const std::string &section, IniLine line,
                 const std::string &line_break) {
  bool ends_blank =
      lines.empty() || lines.back().text.find_first_not_of(" \t\r") == std::string::npos;
  if (!lines.empty()) end_line(lines.back(), line_break);
  if (!ends_blank) lines.push_back(new_line("", line_break));
  lines.push_back(new_line("[" + section + "]", line_break));
  lines.push_back(std::move(line));
}

}  // namespace

IniEdit set_ini_value(std::string_view content, const std::string &section, const std::string &key,
                      const std::string &value) {
  std::vector<IniLine> lines = split_ini_lines(content);
  std::string line_break = line_break_of(lines);

  std::size_t changed_length = 0;
  if (auto at = find_assignment(lines, section, key)) {
    changed_length = replace_value(lines, *at, value);
  } else {
    IniLine line = new_line(key + " = " + value, line_break);
    changed_length = line.text.size();
    if (!add_to_section(lines, section, line, line_break)) {
      add_section(lines, section, line, line_break);
    }
  }
  // The reader would ignore the line: the value does not fit.
  if (changed_length > kMaxLineLength) return {VAR_ERR_PARAM, {}};

  std::string edited = join(lines);
  SettingsMap expected = read_ini(content);
  expected[{section, key}] = value;
  if (read_ini(edited) != expected) return {VAR_ERR_FILE, {}};
  return {0, std::move(edited)};
}

}  // namespace varstore::settings
