// How wide a text is on a terminal, so that tables stay aligned around
// names, values and descriptions in any script.  Columns follow what
// terminals do with UTF-8: a character is one column, a wide one (CJK,
// Hangul, full-width forms, most emoji) two, a combining mark or a zero
// width character none.  A byte that is not part of valid UTF-8 counts one
// column, as the replacement character a terminal shows for it.
#ifndef VARSTORE_VARCTL_TEXT_WIDTH_H
#define VARSTORE_VARCTL_TEXT_WIDTH_H

#include <cstddef>
#include <string>

namespace varstore::varctl {

std::size_t display_width(const std::string &text);

// The text cut to at most `width` columns (at least 3) at a character's
// boundary, ending in "..." when it was cut; a text that fits stays whole.
std::string cut_to_width(const std::string &text, std::size_t width);

}  // namespace varstore::varctl

#endif
