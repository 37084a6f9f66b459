// Reading an INI text with inih.
#ifndef VARSTORE_INI_READ_H
#define VARSTORE_INI_READ_H

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace varstore::settings {

// (section, key) -> value.  A key given more than once counts with the value
// read last; so does a continuation line, which the parser hands on as a new
// value of the key above it.
using SettingsMap = std::map<std::pair<std::string, std::string>, std::string>;

// Parses `content`.  Lines the parser cannot read are skipped; a line longer
// than kMaxLineLength is ignored whole.
SettingsMap read_ini(std::string_view content);

}  // namespace varstore::settings

#endif
