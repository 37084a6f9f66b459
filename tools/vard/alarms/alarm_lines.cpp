/*
 * Turns an alarm's definition, removal, state and history entries into single text lines and reads
 * such lines back. State and history lines are built from key=value words by add(), which escapes
 * the values; a definition's words come from format_definition(). read_line() takes the kind and
 * the name off the front, then hands the rest to parse_definition(), or cuts it with read_fields()
 * and lets read_state() or read_entry() fill a struct. Writer and reader must agree on the keys:
 * one that is written but has no branch in its reader is dropped without an error.
 */
#include "alarm_lines.h"

#include <charconv>
#include <vector>

namespace varstore::vard::alarms {

namespace {

using varstore::alarms::condition_of_word;
using varstore::alarms::condition_word;
using varstore::alarms::severity_of_word;
using varstore::alarms::severity_word;
using varstore::alarms::state_of_word;
using varstore::alarms::state_word;

// read_line() compares a line's first word with these, so changing one makes lines already on disk
// unreadable.
constexpr std::string_view kDefinitionWord = "alarm";
constexpr std::string_view kRemovalWord = "removed";
constexpr std::string_view kStateWord = "state";
constexpr std::string_view kHistoryWord = "history";

// The leading space parts this word from the one before it, so the line must already hold its kind
// and name. Only the value is escaped: a key must be free of spaces and '='.
void add(std::string &line, std::string_view key, std::string_view value) {
  line += ' ';
  line += key;
  line += '=';
  line += escape(value);
}

void add(std::string &line, std::string_view key, std::int64_t value) {
  add(line, key, std::to_string(value));
}

// The whole text has to be the number: "12" gives 12, while "12x", "+12", an empty text or a
// number beyond 64 bits is refused.
bool read_int(std::string_view text, std::int64_t &out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// key=value words after the name, each value unescaped.
bool read_fields(std::string_view rest, std::vector<std::pair<std::string_view, std::string>> &out,
                 std::string &error) {
  // Cuts at single spaces, so two spaces in a row make an empty word, which is refused. The keys
  // are views into the line's text and must not outlive it; the values are copies, because
  // unescaping changes them.
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    const std::size_t equals = word.find('=');
    std::string value;
    if (equals == std::string_view::npos || !unescape(word.substr(equals + 1), value)) {
      error = "a field that is not key=value";
      return false;
    }
    out.emplace_back(word.substr(0, equals), std::move(value));
  }
  return true;
}

// Tries the causes by number up to kRemoved, so a cause added to the enum after kRemoved would not
// be found until this bound moves.
bool cause_of_word(std::string_view word, Cause &out) {
  for (int i = 1; i <= static_cast<int>(Cause::kRemoved); ++i) {
    if (varstore::alarms::cause_word(static_cast<Cause>(i)) == word) {
      out = static_cast<Cause>(i);
      return true;
    }
  }
  return false;
}

bool read_state(const std::vector<std::pair<std::string_view, std::string>> &fields, Runtime &r,
                std::string &error) {
  // A key that is missing leaves its member as the caller set it, and read_line() passes a fresh
  // Runtime. That is how the fields state_line() leaves out come back as their defaults. When a
  // key comes twice, the later one wins.
  for (const auto &[key, value] : fields) {
    std::int64_t n = 0;
    bool ok = true;
    if (key == "state") {
      ok = state_of_word(value, r.state);
    } else if (key == "condition") {
      ok = condition_of_word(value, r.condition);
    } else if (key == "severity") {
      ok = severity_of_word(value, r.severity);
    } else if (key == "limit") {
      ok = parse_number(value, r.limit);
    } else if (key == "changed") {
      ok = read_int(value, r.changed_ns);
    } else if (key == "value") {
      r.value = value;
      // A value that is no number is no error here, since a variable may hold text: numeric just
      // becomes false.
      r.numeric = parse_number(value, r.number);
    } else if (key == "written") {
      ok = read_int(value, r.written_ns);
    } else if (key == "shelved_until") {
      ok = read_int(value, r.shelved_until_ns);
    } else if (key == "shelved_by") {
      r.shelved_by = value;
    } else if (key == "shelved_why") {
      r.shelved_why = value;
    } else if (key == "out_of_service") {
      ok = read_int(value, n) && (n == 0 || n == 1);
      r.out_of_service = n == 1;
    } else if (key == "service_by") {
      r.service_by = value;
    } else if (key == "service_why") {
      r.service_why = value;
    } else if (key == "by") {
      r.by = value;
    } else if (key == "comment") {
      r.comment = value;
    }  // keys of a newer vard are passed over
    if (!ok) {
      error = "the field " + std::string(key) + " holds '" + value + "'";
      return false;
    }
  }
  return true;
}

bool read_entry(const std::vector<std::pair<std::string_view, std::string>> &fields,
                HistoryEntry &e, std::string &error) {
  for (const auto &[key, value] : fields) {
    std::int64_t n = 0;
    bool ok = true;
    if (key == "time") {
      ok = read_int(value, e.time_ns);
    } else if (key == "state") {
      ok = state_of_word(value, e.state);
    } else if (key == "condition") {
      ok = condition_of_word(value, e.condition);
    } else if (key == "severity") {
      ok = severity_of_word(value, e.severity);
    } else if (key == "limit") {
      ok = parse_number(value, e.limit);
    } else if (key == "value") {
      e.value = value;
    } else if (key == "cause") {
      ok = cause_of_word(value, e.cause);
    } else if (key == "user") {
      e.user = value;
    } else if (key == "comment") {
      e.comment = value;
    } else if (key == "flags") {
      // Two bits, shelved as 1 and out of service as 2: flags=3 sets both, flags=2 only the
      // second. A number outside 0 to 3 fails the line.
      ok = read_int(value, n) && n >= 0 && n <= 3;
      e.shelved = (n & 1) != 0;
      e.out_of_service = (n & 2) != 0;
    }
    if (!ok) {
      error = "the field " + std::string(key) + " holds '" + value + "'";
      return false;
    }
  }
  return true;
}

}  // namespace

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Spaces and line breaks would end a word or the line, '=' parts key from value and '%' starts
    // an escape, so "a b%" becomes "a%20b%25". Bytes from 0x80 up pass unchanged, which keeps
    // UTF-8 text readable. The unsigned copy matters: as a negative char such a byte would count
    // as a control byte and give a wrong index into kHex.
    if (c <= 0x20 || c == '%' || c == '=' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool unescape(std::string_view text, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Both digits must be there. In "%41" the '%' is at 0 and 0 + 2 is below the size of 3, so it
    // is read as 'A'; "%4" is refused. Checking the end pointer below also refuses "%4x", where
    // only one digit would be read.
    if (i + 2 >= text.size()) return false;
    const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc{} || end != text.data() + i + 3) return false;
    out += static_cast<char>(value);
    i += 2;
  }
  return true;
}

// The name goes in unescaped, here and in the other lines, and read_line() ends it at the next
// space, so it must hold neither a space nor a line break.
std::string definition_line(std::string_view name, const Definition &d) {
  return std::string(kDefinitionWord) + " " + std::string(name) + " " + format_definition(d);
}

std::string removal_line(std::string_view name) {
  return std::string(kRemovalWord) + " " + std::string(name);
}

std::string state_line(std::string_view name, const Runtime &r) {
  std::string line = std::string(kStateWord) + " " + std::string(name);
  add(line, "state", state_word(r.state));
  add(line, "condition", condition_word(r.condition));
  add(line, "severity", severity_word(r.severity));
  add(line, "limit", format_number(r.limit));
  add(line, "changed", r.changed_ns);
  add(line, "value", r.value);
  add(line, "written", r.written_ns);
  // Zero stands for not shelved, and then who and why are left out too. Since a state line
  // replaces the whole state when read, leaving them out also clears an earlier shelving.
  if (r.shelved_until_ns != 0) {
    add(line, "shelved_until", r.shelved_until_ns);
    add(line, "shelved_by", r.shelved_by);
    add(line, "shelved_why", r.shelved_why);
  }
  if (r.out_of_service) {
    add(line, "out_of_service", 1);
    add(line, "service_by", r.service_by);
    add(line, "service_why", r.service_why);
  }
  if (!r.by.empty()) add(line, "by", r.by);
  if (!r.comment.empty()) add(line, "comment", r.comment);
  return line;
}

std::string history_line(std::string_view name, const HistoryEntry &e) {
  std::string line = std::string(kHistoryWord) + " " + std::string(name);
  add(line, "time", e.time_ns);
  add(line, "state", state_word(e.state));
  add(line, "condition", condition_word(e.condition));
  add(line, "severity", severity_word(e.severity));
  add(line, "limit", format_number(e.limit));
  add(line, "value", e.value);
  add(line, "cause", varstore::alarms::cause_word(e.cause));
  if (!e.user.empty()) add(line, "user", e.user);
  if (!e.comment.empty()) add(line, "comment", e.comment);
  // Written even when it is 0, unlike the user and the comment.
  add(line, "flags", (e.shelved ? 1 : 0) | (e.out_of_service ? 2 : 0));
  return line;
}

// Only the member that belongs to out.kind is set anew; the others keep what an earlier call left
// in them. After false, out may be half filled and must not be used.
bool read_line(std::string_view text, Line &out, std::string &error) {
  const std::size_t first = text.find(' ');
  if (first == std::string_view::npos) {
    error = "a line without a name";
    return false;
  }
  const std::string_view kind = text.substr(0, first);
  std::string_view rest = text.substr(first + 1);
  // A removal line ends with the name, so there may be no second space: substr() then takes
  // everything and rest becomes empty.
  const std::size_t second = rest.find(' ');
  out.name = std::string(rest.substr(0, second));
  rest = second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);
  if (out.name.empty() || out.name.size() > varstore::alarms::kMaxNameLength) {
    error = "a name of 1 to 31 bytes";
    return false;
  }
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (kind == kDefinitionWord) {
    out.kind = LineKind::kDefinition;
    out.definition = Definition{};
    return parse_definition(rest, out.definition, error);
  }
  if (kind == kRemovalWord) {
    out.kind = LineKind::kRemoval;
    return true;
  }
  // Definitions have returned by now because their words need not be key=value. An unknown kind
  // gets this far too, so a malformed field in it is reported before the kind is.
  if (!read_fields(rest, fields, error)) return false;
  if (kind == kStateWord) {
    out.kind = LineKind::kState;
    out.state = Runtime{};
    return read_state(fields, out.state, error);
  }
  if (kind == kHistoryWord) {
    out.kind = LineKind::kHistory;
    out.entry = HistoryEntry{};
    return read_entry(fields, out.entry, error);
  }
  error = "a line of unknown kind '" + std::string(kind) + "'";
  return false;
}

}  // namespace varstore::vard::alarms
