/*
 * Keeps one growing file on a single descriptor from its creation until it is closed, with helpers
 * to read, remove and rename whole files. create_replacing fills a temporary file and renames it
 * into place; the descriptor stays valid across the rename, so append and sync go on using it.
 * size_ is the length of the whole records, to which a failed append returns.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/atomic_file.h"
#include "platform/checked_open.h"

namespace varstore::platform {
namespace {

// A file at the root needs its own branch, since substr(0, 0) would be empty: "/x" gives "/",
// while "a/b" gives "a".
std::string folder_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder_of(const std::string &path) {
  int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

bool write_all(int fd, const char *data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing sets no errno, and retrying it could loop forever, so it counts
    // as a full disk.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AppendFile::~AppendFile() {
  close();
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

AppendFile::AppendFile(AppendFile &&other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
  other.size_ = 0;
}

AppendFile &AppendFile::operator=(AppendFile &&other) noexcept {
  // Without this check a self-assignment would close the file and keep -1.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
    other.size_ = 0;
  }
  return *this;
}

bool AppendFile::create_replacing(const std::string &path, const void *first, size_t count,
                                  const std::string &like_path) {
  close();
  std::string temp = path + ".tmp.XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fchmod(fd, replacement_mode(like_path));
  // The flush comes before the rename, so that a crash cannot leave the name on a file whose first
  // bytes never reached the disk.
  bool ok = write_all(fd, static_cast<const char *>(first), count) && fdatasync(fd) == 0 &&
            rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    int reason = errno;
    ::close(fd);
    unlink(temp.c_str());
    errno = reason;
    return false;
  }
  sync_folder_of(path);
  fd_ = fd;
  size_ = static_cast<int64_t>(count);
  return true;
}

bool AppendFile::append(const void *data, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (write_all(fd_, static_cast<const char *>(data), count)) {
    size_ += static_cast<int64_t>(count);
    return true;
  }
  // With size_ 100 and 40 of 60 bytes written, the cut goes from 140 back to 100; the offset must
  // follow, or the next write would leave a gap.
  int reason = errno;
  // Whatever part landed is taken back, so that the next append follows a
  // whole record.
  if (ftruncate(fd_, size_) == 0) lseek(fd_, size_, SEEK_SET);
  errno = reason;
  return false;
}

bool AppendFile::sync() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return fdatasync(fd_) == 0;
}

bool read_whole_file(const std::string &path, std::string *out) {
  out->clear();
  struct stat st;
  int fd = open_for_reading(path, Links::kFollow, &st);
  if (fd < 0) return false;
  try {
    out->resize(static_cast<size_t>(st.st_size));
  } catch (...) {
    ::close(fd);
    errno = ENOMEM;
    return false;
  }
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int reason = errno;
      ::close(fd);
      errno = reason;
      return false;
    }
    // The file shrank after its size was taken: with 1000 bytes expected and 600 read, out is cut
    // to 600 below.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  ::close(fd);
  return true;
}

bool remove_file(const std::string &path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool rename_file(const std::string &from, const std::string &to) {
  if (rename(from.c_str(), to.c_str()) != 0) return false;
  sync_folder_of(to);
  return true;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace varstore::platform
