/*
 * Reads the settings file together with the identity that a cache compares later, finds the real
 * file behind a link, and serialises writers through a lock file. A writer resolves the link and
 * makes the folder first, then holds the lock across its read and replacement.
 */
#include "settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/checked_open.h"

namespace varstore::settings {
namespace {

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Change time counts too, as a program can set the modification time back but not this one.
bool FileIdentity::operator==(const FileIdentity &other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

FileIdentity identity_of(const struct stat &info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

FileContent read_file(const std::string &path) {
  FileContent result;
  // Never waits on a FIFO planted at the name (see platform/checked_open.h).
  struct stat info {};
  int fd = varstore::platform::open_for_reading(path, varstore::platform::Links::kFollow, &info);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  // Taken from the opened file before its bytes are read, so a later write shows up as a different
  // identity.
  result.identity = identity_of(info);
  result.mode = info.st_mode & 07777;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return result;
}

std::string file_behind_links(const std::string &path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char *resolved = realpath(path.c_str(), nullptr);
  // A dangling link fails here and yields the path itself.
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

int make_folders(const std::string &folder) {
  return varstore::platform::make_folders(folder, kFolderMode);
}

FileLock::FileLock(const std::string &path) {
  // The lock sits on a separate file because replacing the settings file gives its name a new
  // inode, which a lock on the old one would not cover.
  std::string lock_path = path + ".lock";
  // Never through a link: a planted one would make us create or lock a
  // file elsewhere.
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  // Blocks until the other holder lets go; a signal only restarts the wait.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = errno;
    close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace varstore::settings
