/*
 * Opens files for reading only after checking their kind, and judges whether a file at a name may
 * be replaced. The kind is checked by name first and again on the open descriptor, because the
 * name can come to mean another file in between.
 */
#include "platform/checked_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace varstore::platform {
namespace {

// Closes before setting errno, since close may overwrite it; a caller's errno argument is already
// copied by then.
int refuse(int fd, int error) {
  if (fd >= 0) close(fd);
  errno = error;
  return -1;
}

int kind_error(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : kNotARegularFile;
}

}  // namespace

int open_for_reading(const std::string &path, Links links, struct stat *info) {
  // A device is refused before it is opened (opening some has effects of
  // its own); the check on the descriptor is the one that counts.
  struct stat seen {};
  const int seen_result =
      links == Links::kFollow ? stat(path.c_str(), &seen) : lstat(path.c_str(), &seen);
  if (seen_result != 0) return -1;
  if (links == Links::kRefuse && S_ISLNK(seen.st_mode)) return refuse(-1, ELOOP);
  if (int error = kind_error(seen.st_mode)) return refuse(-1, error);
  // A FIFO swapped in after the check by name would block a plain open; with O_NONBLOCK the open
  // returns and fstat gets to refuse it.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) return refuse(fd, errno);
  if (int error = kind_error(st.st_mode)) return refuse(fd, error);
  // Non-blocking mode served only the open, so it is taken off again before the caller reads.
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(fd, errno);
  if (info != nullptr) *info = st;
  return fd;
}

std::string open_failure_text(int error) {
  if (error == kNotARegularFile) return "not a regular file";
  if (error == ELOOP) return "a symbolic link, which is not followed here";
  return std::strerror(error);
}

std::string replacement_refusal(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // A missing file is no obstacle, so the empty text means yes here too.
    if (errno == ENOENT) return {};
    return std::string("cannot inspect it: ") + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid()) {
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to this process's user " +
           std::to_string(geteuid());
  }
  return {};
}

}  // namespace varstore::platform
