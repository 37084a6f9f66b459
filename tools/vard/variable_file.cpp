#include "variable_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "settings_reader.hpp"

namespace vard {

namespace {

constexpr const char *kLibraryDefault = "data/var.dat";

std::string with_slashes(std::string path) {
  for (char &c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

std::string variable_file_location(const std::optional<std::string> &given) {
  if (given && !given->empty()) return with_slashes(*given);
  // The setting as the library will read it, through the same module.
  const std::optional<std::string> setting = SettingsReader().get("var", "path");
  if (setting) return with_slashes(*setting);
  return kLibraryDefault;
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
