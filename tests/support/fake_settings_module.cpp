// A settings module whose settings live in the test program.
#include "fake_hooks.h"

namespace {
struct Presence {
  Presence() { fake_module_event("settings", "load"); }
  ~Presence() { fake_module_event("settings", "unload"); }
} presence;
}  // namespace

// The text belongs to the test program and stays valid until the next lookup that finds a setting;
// an unknown setting gives null.
extern "C" VARSTORE_EXPORT const char *settings_get(const char *section, const char *key) {
  return fake_settings_get(section, key);
}

#ifndef FAKE_NO_SETTINGS_SET
extern "C" VARSTORE_EXPORT int settings_set(const char *section, const char *key,
                                            const char *value) {
  return fake_settings_set(section, key, value);
}
#endif
