// Reads settings through the settings module, the same reader (and the same
// file, VARSTORE_SETTINGS or the default) that the library uses.
#ifndef VARSTORE_VARD_SETTINGS_READER_H
#define VARSTORE_VARD_SETTINGS_READER_H

#include <optional>
#include <string>
#include <vector>

#include "varstore/companion.h"

namespace varstore::vard {

class SettingsReader {
 public:
  // Loads libvarstore-settings.so by the name the library loads it by;
  // without the module every setting is missing.
  SettingsReader();
  ~SettingsReader();
  SettingsReader(const SettingsReader &) = delete;
  SettingsReader &operator=(const SettingsReader &) = delete;

  // The value of KEY in SECTION, or nullopt when it is not set.
  std::optional<std::string> get(const char *section, const char *key) const;

  // The keys that the file holds in SECTION; nullopt when the module does
  // not tell (no module, or one without settings_keys) or cannot read the file.
  std::optional<std::vector<std::string>> keys(const char *section) const;

 private:
  void *module_ = nullptr;
  settings_get_fn get_ = nullptr;
  settings_keys_fn keys_ = nullptr;
};

}  // namespace varstore::vard

#endif
