#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr size_t kBufferSize = 1 << 20;

std::string parent_folder(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The pattern of a replacement's temporary file: the target's path with a
// unique suffix, the target's name cut so that the temporary one still fits
// a file name (NAME_MAX).
std::string temp_pattern(const std::string &path) {
  constexpr const char kSuffix[] = ".tmp.XXXXXX";
  constexpr size_t kRoom = NAME_MAX - (sizeof kSuffix - 1);
  size_t slash = path.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t keep = std::min(path.size() - name_start, kRoom);
  return path.substr(0, name_start + keep) + kSuffix;
}

// Makes the folder and its missing parents.
bool make_folders(const std::string &folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string up = parent_folder(folder);
  if (up != folder && !make_folders(up)) return false;
  return mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST;
}

bool write_all(int fd, const char *data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool sync_folder(const std::string &folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string os_path(const char *path) {
  std::string p(path);
  for (char &c : p)
    if (c == '\\') c = '/';
  return p;
}

File::~File() {
  discard();
}

void File::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) unlink(temp_path_.c_str());
  temp_path_.clear();
  delete[] buffer_;
  buffer_ = nullptr;
  buffered_ = 0;
  read_pos_ = 0;
}

FileStatus File::open(const char *path, FileMode mode) {
  discard();
  mode_ = mode;
  failed_ = false;
  path_ = platform::os_path(path);
  if (path_.empty()) return FileStatus::kOpenFailed;
  if (mode == FileMode::kRead) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return FileStatus::kOpenFailed;
    struct stat st;
    if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
      discard();
      return FileStatus::kOpenFailed;
    }
  } else {
    std::string folder = parent_folder(path_);
    if (!make_folders(folder)) return FileStatus::kOpenFailed;
    std::string pattern = temp_pattern(path_);
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return FileStatus::kOpenFailed;
    temp_path_ = pattern;
    // The new file keeps the mode of the one it replaces.
    struct stat st;
    mode_t file_mode = 0644;
    if (stat(path_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        discard();
        return FileStatus::kOpenFailed;
      }
      file_mode = st.st_mode & 07777;
    }
    fchmod(fd_, file_mode);
  }
  buffer_ = new char[kBufferSize];
  return FileStatus::kOk;
}

int32_t File::read(void *buf, int32_t count) {
  if (fd_ < 0 || mode_ != FileMode::kRead || count <= 0) return fd_ < 0 ? -1 : 0;
  char *out = static_cast<char *>(buf);
  size_t want = static_cast<size_t>(count);
  size_t done = 0;
  while (done < want) {
    if (read_pos_ == buffered_) {
      ssize_t n = ::read(fd_, buffer_, kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
      if (n == 0) break;
      buffered_ = static_cast<size_t>(n);
      read_pos_ = 0;
    }
    size_t take = std::min(want - done, buffered_ - read_pos_);
    std::memcpy(out + done, buffer_ + read_pos_, take);
    read_pos_ += take;
    done += take;
  }
  return static_cast<int32_t>(done);
}

bool File::flush_buffer() {
  if (buffered_ > 0 && !write_all(fd_, buffer_, buffered_)) failed_ = true;
  buffered_ = 0;
  return !failed_;
}

FileStatus File::write(const void *buf, size_t count) {
  if (fd_ < 0 || mode_ != FileMode::kReplace || failed_) return FileStatus::kWriteFailed;
  const char *in = static_cast<const char *>(buf);
  if (count >= kBufferSize) {
    if (!flush_buffer() || !write_all(fd_, in, count)) failed_ = true;
  } else {
    if (buffered_ + count > kBufferSize && !flush_buffer()) return FileStatus::kWriteFailed;
    std::memcpy(buffer_ + buffered_, in, count);
    buffered_ += count;
  }
  return failed_ ? FileStatus::kWriteFailed : FileStatus::kOk;
}

FileStatus File::commit() {
  if (fd_ < 0 || mode_ != FileMode::kReplace) return FileStatus::kWriteFailed;
  bool ok = flush_buffer() && fsync(fd_) == 0;
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  if (ok) ok = rename(temp_path_.c_str(), path_.c_str()) == 0;
  if (!ok) {
    discard();
    return FileStatus::kWriteFailed;
  }
  temp_path_.clear();
  sync_folder(parent_folder(path_));
  discard();
  return FileStatus::kOk;
}

int64_t File::size() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void file_create(File **file) {
  *file = new File;
}

void file_release(File **file) {
  delete *file;
  *file = nullptr;
}

}  // namespace platform
