#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/checked_open.h"

namespace varstore::platform {
namespace {

constexpr size_t kBufferSize = 1 << 20;

// The variable file's folder holds data of the host like any folder the host
// makes: its permissions are left to the host's umask.
constexpr mode_t kFolderMode = 0777;

// A new variable file is readable by all unless the umask says otherwise, as
// the file it replaces keeps its own mode.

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

FileStatus File::fail(FileStatus status, int error) {
  error_ = error;
  discard();
  errno = error;
  return status;
}

// Runs from the destructor, open, fail and commit, so it must also work on an object that holds
// nothing. errno is saved because the clean-up may change it.
void File::discard() {
  const int saved = errno;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  replacement_.abandon();
  delete[] buffer_;
  buffer_ = nullptr;
  buffered_ = 0;
  read_pos_ = 0;
  errno = saved;
}

FileStatus File::open(const char *path, FileMode mode) {
  discard();
  mode_ = mode;
  failed_ = false;
  error_ = 0;
  path_ = varstore::platform::os_path(path);
  if (path_.empty()) return fail(FileStatus::kOpenFailed, ENOENT);
  if (mode == FileMode::kRead) {
    // A regular file only: a FIFO planted at the name would keep the open
    // waiting (see checked_open.h).
    fd_ = varstore::platform::open_for_reading(path_);
    if (fd_ < 0) return fail(FileStatus::kOpenFailed, errno);
  } else {
    // The new file keeps the mode of the one it replaces, when that one is
    // this process's own (see replacement_mode).
    bool is_folder = false;
    file_mode_ = varstore::platform::replacement_mode(path_, &is_folder);
    if (is_folder) return fail(FileStatus::kOpenFailed, EISDIR);
    namespace os = varstore::platform;
    if (int error = os::make_folders(os::parent_folder(path_), kFolderMode)) {
      return fail(FileStatus::kOpenFailed, error);
    }
    if (int error = replacement_.begin(path_, way_)) return fail(FileStatus::kOpenFailed, error);
  }
  buffer_ = new char[kBufferSize];
  return FileStatus::kOk;
}

int32_t File::read(void *buf, int32_t count) {
  // A closed file or one being replaced has no fd_ and gives -1; an open one asked for nothing
  // gives 0.
  if (fd_ < 0 || mode_ != FileMode::kRead || count <= 0) return fd_ < 0 ? -1 : 0;
  char *out = static_cast<char *>(buf);
  size_t want = static_cast<size_t>(count);
  size_t done = 0;
  while (done < want) {
    if (read_pos_ == buffered_) {
      ssize_t n = ::read(fd_, buffer_, kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        // Bytes copied before the error are still delivered; only a call that got none returns -1.
        return done > 0 ? static_cast<int32_t>(done) : -1;
      }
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

bool File::write_through(const void *data, size_t count) {
  if (int error = varstore::platform::write_all(replacement_.fd(), data, count)) {
    failed_ = true;
    error_ = error;
  }
  return !failed_;
}

bool File::flush_buffer() {
  if (buffered_ > 0) write_through(buffer_, buffered_);
  // Emptied even when the write failed: failed_ then keeps later calls from writing, so those
  // bytes are not tried again.
  buffered_ = 0;
  return !failed_;
}

FileStatus File::write(const void *buf, size_t count) {
  if (replacement_.fd() < 0 || mode_ != FileMode::kReplace) {
    errno = error_ = EBADF;
    return FileStatus::kWriteFailed;
  }
  if (!failed_) {
    const char *in = static_cast<const char *>(buf);
    // A large block skips the buffer, but what is buffered goes first to keep the bytes in order.
    // A smaller one flushes only when it does not fit: with 1,000,000 bytes held, 100,000 more
    // exceed 1,048,576, so the buffer is written out and the new bytes start at offset 0.
    if (count >= kBufferSize) {
      if (flush_buffer()) write_through(in, count);
    } else if (buffered_ + count <= kBufferSize || flush_buffer()) {
      std::memcpy(buffer_ + buffered_, in, count);
      buffered_ += count;
    }
  }
  if (failed_) {
    errno = error_;
    return FileStatus::kWriteFailed;
  }
  return FileStatus::kOk;
}

FileStatus File::commit() {
  if (replacement_.fd() < 0 || mode_ != FileMode::kReplace) {
    errno = error_ = EBADF;
    return FileStatus::kWriteFailed;
  }
  if (!flush_buffer()) return fail(FileStatus::kWriteFailed, error_);
  if (int error = replacement_.commit(file_mode_)) return fail(FileStatus::kWriteFailed, error);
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

}  // namespace varstore::platform
