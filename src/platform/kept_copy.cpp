#include "platform/kept_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/checked_open.h"
#include "platform/random_text.h"

namespace varstore::platform {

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

}  // namespace

std::string keep_copy(const std::string &path, const char *label, std::string *error) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &local);
  const std::string suffix = random_hex(8);
  if (suffix.empty()) {
    *error =
        std::string("cannot draw a name for the copy of ") + path + ": " + std::strerror(errno);
    return "";
  }
  const std::string copy = path + "." + label + "-" + stamp + "-" + suffix;
  // Without blocking, so that a FIFO planted at the path is refused, not
  // waited on; a link is only read through.
  struct stat st {};
  const int from = open_for_reading(path, Links::kFollow, &st);
  if (from < 0) {
    *error = "cannot read " + path + " to copy it: " + open_failure_text(errno);
    return "";
  }
  const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) {
    *error = "cannot make the copy " + copy + ": " + std::strerror(errno);
    close(from);
    return "";
  }
  const bool copied =
      copy_sparse(from, to, st.st_size) && ftruncate(to, st.st_size) == 0 && fsync(to) == 0;
  const int reason = errno;
  close(from);
  if (close(to) != 0 || !copied) {
    *error = "cannot copy " + path + " to " + copy + ": " + std::strerror(copied ? errno : reason);
    unlink(copy.c_str());
    return "";
  }
  return copy;
}

}  // namespace varstore::platform
