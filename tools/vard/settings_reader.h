// Reads settings through the settings module, the same reader (and the same
// file, VARSTORE_SETTINGS or the default) that the library uses.
#ifndef VARSTORE_VARD_SETTINGS_READER_H
#define VARSTORE_VARD_SETTINGS_READER_H

#include <optional>
#include <string>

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

 private:
  void *module_ = nullptr;
  const char *(*get_)(const char *, const char *) = nullptr;
};

}  // namespace varstore::vard

#endif
