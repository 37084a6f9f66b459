/*
 * Loads the settings module for the object's lifetime and looks values up through its settings_get
 * function; a missing module or symbol makes each lookup return nullopt.
 */
#include "settings_reader.h"

#include <dlfcn.h>

#include "varstore/companion.h"

namespace varstore::vard {

SettingsReader::SettingsReader() {
  module_ = dlopen(VARSTORE_SETTINGS_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module_ != nullptr) get_ = reinterpret_cast<settings_get_fn>(dlsym(module_, "settings_get"));
}

SettingsReader::~SettingsReader() {
  if (module_ != nullptr) dlclose(module_);
}

std::optional<std::string> SettingsReader::get(const char *section, const char *key) const {
  if (get_ == nullptr) return std::nullopt;
  const char *value = get_(section, key);
  if (value == nullptr) return std::nullopt;
  // Copied, so the result outlives the module's handle.
  return std::string(value);
}

}  // namespace varstore::vard
