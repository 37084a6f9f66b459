#include "variable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/variable_file.h"
#include "platform/checked_open.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/kept_copy.h"
#include "platform/module.h"
#include "varstore/companion.h"

namespace varstore::vard {

namespace {

// The setting as the library will read it: through the same settings
// module, which the library loads by the same name.
std::optional<std::string> path_setting() {
  const int32_t module = varstore::platform::module_load(VARSTORE_SETTINGS_MODULE);
  if (module < 0) return std::nullopt;
  auto get =
      reinterpret_cast<settings_get_fn>(varstore::platform::module_symbol(module, "settings_get"));
  std::optional<std::string> setting;
  if (get != nullptr) {
    const char *value =
        get(varstore::common::kVariableFileSection, varstore::common::kVariableFileKey);
    if (value != nullptr) setting = value;
  }
  varstore::platform::module_free(module);
  return setting;
}

}  // namespace

std::string variable_file_location(const std::optional<std::string> &given) {
  if (given && !given->empty()) return varstore::platform::os_path(given->c_str());
  const std::optional<std::string> setting = path_setting();
  if (setting) return varstore::platform::os_path(setting->c_str());
  return varstore::platform::os_path(varstore::common::kDefaultVariableFile);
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

bool check_file_free(const std::string &path, std::string &error, bool note) {
  const std::string lock = varstore::platform::lock_path_of(path);
  const std::optional<int32_t> holder = varstore::platform::file_lock_holder(lock, note);
  if (!holder) return true;
  const std::string real = varstore::platform::resolved_file_path(path);
  error = "variable file " + (real == path ? path : path + " (" + real + ")") + " is in use by " +
          (*holder > 0 ? "process " + std::to_string(*holder) : std::string("another process")) +
          " (it holds " + lock + "); not starting, so that neither overwrites the other";
  return false;
}

bool make_empty_store(const std::string &path, std::string &error) {
  std::error_code failure;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::create_directories(folder, failure) && failure) {
    error = "cannot make folder " + folder.string() + ": " + failure.message();
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  unsigned char header[common::kFileHeaderSize];
  common::encode_file_header(0, header);
  const bool written =
      write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) && fsync(fd) == 0;
  const int reason = errno;
  close(fd);
  if (!written) {
    unlink(path.c_str());
    error = "cannot write " + path + ": " + std::strerror(reason);
    return false;
  }
  return true;
}

std::string keep_corrupt_copy(const std::string &path, std::string &error) {
  return varstore::platform::keep_copy(path, "corrupt", &error);
}

}  // namespace varstore::vard
