// Where the settings file is, decided anew on every call, so that a host may
// change the environment between calls.
#ifndef VARSTORE_SETTINGS_PATH_H
#define VARSTORE_SETTINGS_PATH_H

#include <string>

namespace varstore::settings {

// VARSTORE_SETTINGS when set and not empty; else
// $XDG_CONFIG_HOME/varstore/settings.ini when XDG_CONFIG_HOME is an absolute
// path; else ~/.config/varstore/settings.ini, with ~ from HOME or, when HOME
// is unset or empty, from the user database.  Empty when there is no home.
std::string settings_path();

}  // namespace varstore::settings

#endif
