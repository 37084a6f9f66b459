#include "settings_reader.h"

#include <dlfcn.h>

#include "varstore/companion.h"

namespace varstore::vard {

SettingsReader::SettingsReader() {
  module_ = dlopen(VARSTORE_SETTINGS_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) return;
  get_ = reinterpret_cast<settings_get_fn>(dlsym(module_, "settings_get"));
  keys_ = reinterpret_cast<settings_keys_fn>(dlsym(module_, "settings_keys"));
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

std::optional<std::vector<std::string>> SettingsReader::keys(const char *section) const {
  if (keys_ == nullptr) return std::nullopt;
  std::string list(256, '\0');
  int length = keys_(section, list.data(), static_cast<int>(list.size()));
  if (length >= static_cast<int>(list.size())) {  // too small: once more with room for all
    list.assign(static_cast<std::size_t>(length) + 1, '\0');
    length = keys_(section, list.data(), static_cast<int>(list.size()));
  }
  if (length < 0 || length >= static_cast<int>(list.size())) return std::nullopt;
  std::vector<std::string> keys;
  for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
    const std::size_t end = list.find('\n', at);
    if (end == std::string::npos) break;
    keys.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return keys;
}

}  // namespace varstore::vard
