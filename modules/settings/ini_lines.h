// The lines of an INI file as the reader (inih, as built on this system)
// sees them, so that an edit can find the line that holds a key.
#ifndef VARSTORE_INI_LINES_H
#define VARSTORE_INI_LINES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varstore::settings {

// The reader takes at most this many bytes of one line (line break not
// counted); a longer line is ignored whole, so that its tail is never read
// as a line of its own.
inline constexpr std::size_t kMaxLineLength = 199;
// The reader keeps at most this many bytes of a section name, and of a key
// that continuation lines follow.
inline constexpr std::size_t kMaxNameLength = 49;

enum class LineKind {
  kBlank,         // empty, blanks only, a comment, or too long to be read
  kSection,       // [name]
  kKey,           // name = value (or name: value)
  kContinuation,  // an indented line after a key: a new value of that key
  kOther,         // anything else; the reader reports it and goes on
};

struct IniLine {
  std::string text;  // as in the file, without the line break
  bool has_break;    // a line break followed it
  LineKind kind;
  std::string section;      // kSection: the name; kKey, kContinuation: its section
  std::string key;          // kKey: the name; kContinuation: the key it continues
  std::size_t value_begin;  // kKey, kContinuation: where the value starts in text
  std::size_t value_end;    // ... and ends (blanks and inline comment excluded)
};

// Splits `content` into lines at '\n' and classifies each one.
std::vector<IniLine> split_ini_lines(std::string_view content);

// One line exactly as the reader hands it to the parser: a line too long to
// be read becomes empty.
std::string_view reader_view(std::string_view line);

// inih's notion of a blank, so that this code and the parser agree.
bool is_blank(char c);

// True when `text` holds a ';' behind a blank: the reader would end the
// value there (an inline comment).
bool has_inline_comment(std::string_view text);

}  // namespace varstore::settings

#endif
