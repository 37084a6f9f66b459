// Where the variable file is when nobody says: the library's default path
// and the setting that names another one.  The library (var_load) and vard
// (which checks the file before the library loads it) must agree on both.
#ifndef VARSTORE_COMMON_VARIABLE_FILE_H
#define VARSTORE_COMMON_VARIABLE_FILE_H

namespace varstore::common {

// Relative to the host's working folder; a backslash separates folders.
inline constexpr const char kDefaultVariableFile[] = "data\\var.dat";

// The setting [var] path of the settings module: the file of the last
// var_load that named one.
inline constexpr const char kVariableFileSection[] = "var";
inline constexpr const char kVariableFileKey[] = "path";

}  // namespace varstore::common

#endif
