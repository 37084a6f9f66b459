/*
 * Measures and shortens UTF-8 text by terminal columns instead of bytes. Both public functions
 * walk the text through one decoder, which gives each character's byte length and columns, so they
 * agree on where characters begin. Columns come from two range tables; a character in neither
 * takes one column.
 */
#include "text_width.h"

#include <cstdint>

namespace varstore::varctl {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Zero width: combining marks of the common scripts, joiners, variation
// selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

// Two columns: the East Asian wide and full-width blocks and the emoji.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},   {0x2705, 0x2705},
    {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x3FFFD},
};

template <std::size_t N>
bool within(const Range (&ranges)[N], char32_t c) {
  for (const Range &r : ranges) {
    // An early return here needs every table in ascending order without overlaps: U+00E9 lies
    // before the first range, so the search ends at once.
    if (c < r.first) return false;  // the ranges are sorted
    if (c <= r.last) return true;
  }
  return false;
}

// The next character at text[at]: its length in bytes and its columns.
struct Character {
  std::size_t bytes = 1;
  std::size_t columns = 1;
};

Character next_character(const std::string &text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t c = 0;
  // The default Character is one byte and one column. Each invalid sequence returns it too, so a
  // walk moves on by at least one byte.
  if (lead < 0x80) return {};
  // 0xC0 and 0xC1 could only begin overlong forms, so two-byte leads start at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return {};  // not a lead byte
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return {};
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, three bytes in
    // one column.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  const char32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
  if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {};
  if (within(kZeroWidth, c)) return {length, 0};
  return {length, within(kWide, c) ? std::size_t{2} : std::size_t{1}};
}

}  // namespace

std::size_t display_width(const std::string &text) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Character ch = next_character(text, at);
    columns += ch.columns;
    at += ch.bytes;
  }
  return columns;
}

std::string cut_to_width(const std::string &text, std::size_t width) {
  if (display_width(text) <= width) return text;
  // The dots take three columns; below a width of 3 the result is the dots alone.
  const std::size_t room = width < 3 ? 0 : width - 3;
  std::size_t columns = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Character ch = next_character(text, at);
    // With six columns of CJK text and width 5, room is 2: one character stays, the second would
    // reach 4. A combining mark adds 0, so it stays with the last kept character.
    if (columns + ch.columns > room) break;
    columns += ch.columns;
    at += ch.bytes;
  }
  return text.substr(0, at) + "...";
}

}  // namespace varstore::varctl
