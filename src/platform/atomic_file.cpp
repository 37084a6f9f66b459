#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace varstore::platform {
namespace {

// Returns error after setting errno to it, so that a caller that looks at
// errno sees the failing call's reason and not that of a clean-up after it.
int failed(int error) {
  errno = error;
  return error;
}

// The target's name with ".tmp", cut so that it still fits a file name.
std::string temporary_name(const std::string &target) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRoom = NAME_MAX - kSuffix.size();
  const std::size_t slash = target.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t keep = std::min(target.size() - name_start, kRoom);
  return target.substr(0, name_start + keep) + std::string(kSuffix);
}

// Whether an unnamed file can be given a name: through /proc/self/fd, the
// way that needs no privilege.
bool can_name_unnamed_files() {
  return access("/proc/self/fd", X_OK) == 0;
}

}  // namespace

std::string parent_folder(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int make_folders(const std::string &folder, mode_t mode) {
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : failed(ENOTDIR);
  if (errno != ENOENT) return failed(errno);
  const std::string parent = parent_folder(folder);
  if (parent != folder) {
    if (int error = make_folders(parent, mode)) return error;
  }
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return failed(errno);
  return 0;
}

int sync_folder(const std::string &folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error != 0 ? failed(error) : 0;
}

int write_all(int fd, const void *data, std::size_t size) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Replacement::~Replacement() {
  abandon();
}

int Replacement::lock_folder() {
  folder_fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) return failed(errno);
  while (flock(folder_fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    unlock_folder();
    return failed(error);
  }
  // Nobody else uses the temporary name while we hold the lock: one that
  // exists is left by a replacement that was killed.
  if (unlink(temporary_.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    unlock_folder();
    return failed(error);
  }
  return 0;
}

void Replacement::unlock_folder() {
  if (folder_fd_ >= 0) close(folder_fd_);  // closing releases the lock
  folder_fd_ = -1;
}

int Replacement::begin(const std::string &target, ReplacementWay way) {
  abandon();
  target_ = target;
  folder_ = parent_folder(target);
  temporary_ = temporary_name(target);
  if (way == ReplacementWay::kAnonymous && can_name_unnamed_files()) {
    fd_ = open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      anonymous_ = true;
      return 0;
    }
    // Refused by the filesystem (EOPNOTSUPP) or by a kernel that does not
    // know O_TMPFILE (EISDIR, EINVAL): the fixed name serves instead.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(errno);
  }
  anonymous_ = false;
  if (int error = lock_folder()) return error;
  fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int error = errno;
    unlock_folder();
    return failed(error);
  }
  named_ = true;
  return 0;
}

int Replacement::commit(mode_t mode) {
  if (fd_ < 0) return failed(EBADF);
  int error = fchmod(fd_, mode) == 0 ? 0 : errno;
  if (error == 0 && fsync(fd_) != 0) error = errno;
  if (error == 0 && anonymous_) {
    error = lock_folder();
    if (error == 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = true;
      } else {
        error = errno;
      }
    }
  }
  const int close_error = close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  if (error == 0) error = close_error;
  if (error == 0 && rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) {
    abandon();
    return failed(error);
  }
  named_ = false;
  // The rename is done; a folder that cannot be flushed does not undo it.
  fsync(folder_fd_);
  unlock_folder();
  return 0;
}

void Replacement::abandon() {
  const int saved = errno;
  if (fd_ >= 0) close(fd_);  // an unnamed file vanishes with its last descriptor
  fd_ = -1;
  if (named_) unlink(temporary_.c_str());
  named_ = false;
  unlock_folder();
  anonymous_ = false;
  errno = saved;
}

int replace_file(const std::string &path, std::string_view content, mode_t mode) {
  Replacement replacement;
  if (int error = replacement.begin(path)) return error;
  if (int error = write_all(replacement.fd(), content.data(), content.size())) return error;
  return replacement.commit(mode);
}

mode_t new_file_mode() {
  mode_t mask = 022;
  if (FILE *status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return 0666 & ~mask;
}

mode_t replacement_mode(const std::string &path, bool *is_folder) {
  struct stat st {};
  const bool found = lstat(path.c_str(), &st) == 0;
  if (is_folder != nullptr) *is_folder = found && S_ISDIR(st.st_mode);
  if (found && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return st.st_mode & 0666;
  return new_file_mode();
}

}  // namespace varstore::platform
