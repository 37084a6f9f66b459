#include "variable_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/variable_file.h"
#include "platform/file.h"
#include "platform/module.h"
#include "varstore/companion.h"

namespace vard {

namespace {

// The setting as the library will read it: through the same settings
// module, which the library loads by the same name.
std::optional<std::string> path_setting() {
  const int32_t module = platform::module_load(VARSTORE_SETTINGS_MODULE);
  if (module < 0) return std::nullopt;
  auto get = reinterpret_cast<settings_get_fn>(platform::module_symbol(module, "settings_get"));
  std::optional<std::string> setting;
  if (get != nullptr) {
    const char *value =
        get(varstore::common::kVariableFileSection, varstore::common::kVariableFileKey);
    if (value != nullptr) setting = value;
  }
  platform::module_free(module);
  return setting;
}

}  // namespace

std::string variable_file_location(const std::optional<std::string> &given) {
  if (given && !given->empty()) return platform::os_path(given->c_str());
  const std::optional<std::string> setting = path_setting();
  if (setting) return platform::os_path(setting->c_str());
  return platform::os_path(varstore::common::kDefaultVariableFile);
}

bool file_exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool check_file_writable(const std::string &path, std::string &error) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "variable file " + path + " is a folder";
    return false;
  }
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  // A missing folder is made by the first save, so the nearest folder that
  // exists is the one that must take new entries.
  std::error_code failure;
  fs::path existing = fs::absolute(folder, failure);
  if (failure) {
    error = "cannot use folder " + folder.string() + ": " + failure.message();
    return false;
  }
  while (stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || existing == existing.parent_path()) {
      error = "cannot use folder " + folder.string() + ": " + std::strerror(errno);
      return false;
    }
    existing = existing.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "cannot use folder " + folder.string() + ": " + existing.string() + " is not a folder";
    return false;
  }
  if (access(existing.c_str(), W_OK | X_OK) != 0) {
    error = "folder " + existing.string() + " is not writable (" + std::strerror(errno) + "), so " +
            path + " could never be saved";
    return false;
  }
  return true;
}

std::string keep_corrupt_copy(const std::string &path, std::string &error) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &local);
  const std::string copy = path + ".corrupt-" + stamp;
  std::error_code failure;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing,
                             failure);
  if (failure) {
    error = "cannot copy " + path + " to " + copy + ": " + failure.message();
    return "";
  }
  return copy;
}

}  // namespace vard
