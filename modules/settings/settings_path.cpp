/*
 * Forms the path of the settings file from the environment, with the user database as the last
 * source for the home folder; it builds a string only and does not check that the file exists.
 */
#include "settings_path.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/environment.h"

namespace varstore::settings {
namespace {

std::string environment(const char *name) {
  const char *value = varstore::platform::environment(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string home_folder() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the buffer is then 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  // pw_dir points into buffer, so the text is copied into the returned string before buffer goes.
  return found->pw_dir;
}

}  // namespace

std::string settings_path() {
  std::string path = environment("VARSTORE_SETTINGS");
  if (!path.empty()) return path;
  std::string config = environment("XDG_CONFIG_HOME");
  if (!config.empty() && config.front() == '/') return config + "/varstore/settings.ini";
  std::string home = home_folder();
  if (home.empty()) return {};
  return home + "/.config/varstore/settings.ini";
}

}  // namespace varstore::settings
