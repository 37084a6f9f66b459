// Changing one key of an INI text, line by line, keeping every other line.
#ifndef VARSTORE_INI_EDIT_H
#define VARSTORE_INI_EDIT_H

#include <string>
#include <string_view>

namespace varstore::settings {

struct IniEdit {
  int result;           // 0, VAR_ERR_PARAM (the line would be too long) or VAR_ERR_FILE
  std::string content;  // the new text when result is 0
};

// Gives `key` of `section` the `value` (all three checked by
// check_setting_input): the line that the reader takes the key's value from
// gets the new value, keeping its own layout and inline comment, and the
// continuation lines under it go; a missing key is added at the end of the
// section's last part, a missing section at the end of the text.  The new
// text is read back, and unless it holds exactly the old settings with this
// one changed, the edit is refused with VAR_ERR_FILE.
IniEdit set_ini_value(std::string_view content, const std::string &section, const std::string &key,
                      const std::string &value);

}  // namespace varstore::settings

#endif
