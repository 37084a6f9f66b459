#include "variable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/variable_file.h"
#include "platform/checked_open.h"
#include "platform/file.h"
#include "platform/file_lock.h"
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
  error = "variable file " + path + " is in use by " +
          (*holder > 0 ? "process " + std::to_string(*holder) : std::string("another process")) +
          " (it holds " + lock + "); not starting, so that neither overwrites the other";
  return false;
}

namespace {

// Copies the bytes of `from` into `to` segment by segment, so that holes
// stay holes; true when every byte came across.
bool copy_sparse(int from, int to, off_t size) {
  off_t data = 0;
  while (data < size) {
    data = lseek(from, data, SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // nothing but a hole up to the end
    off_t hole = lseek(from, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    char buffer[65536];
    while (data < hole) {
      const ssize_t got = pread(
          from, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, hole - data)), data);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = pwrite(to, buffer + done, static_cast<size_t>(got - done), data + done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += put;
      }
      data += got;
    }
  }
  return true;
}

// Sixteen hex digits nobody can guess ahead, so that no link can wait
// under the copy's name.
std::string unpredictable_suffix() {
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace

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
  // Version 2011 and no records, little-endian.
  const unsigned char header[8] = {0xdb, 0x07, 0, 0, 0, 0, 0, 0};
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
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &local);
  const std::string suffix = unpredictable_suffix();
  if (suffix.empty()) {
    error = std::string("cannot draw a name for the copy of ") + path + ": " + std::strerror(errno);
    return "";
  }
  const std::string copy = path + ".corrupt-" + stamp + "-" + suffix;
  struct stat st {};
  const int from =
      varstore::platform::open_for_reading(path, varstore::platform::Links::kFollow, &st);
  if (from < 0) {
    error = "cannot read " + path + " to copy it: " + varstore::platform::open_failure_text(errno);
    return "";
  }
  // A new file of our own or nothing: never through a link, never over a
  // file that is there already.
  const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) {
    error = "cannot make the copy " + copy + ": " + std::strerror(errno);
    close(from);
    return "";
  }
  const bool copied =
      copy_sparse(from, to, st.st_size) && ftruncate(to, st.st_size) == 0 && fsync(to) == 0;
  const int reason = errno;
  close(from);
  if (close(to) != 0 || !copied) {
    error = "cannot copy " + path + " to " + copy + ": " + std::strerror(copied ? errno : reason);
    unlink(copy.c_str());
    return "";
  }
  return copy;
}

}  // namespace varstore::vard
