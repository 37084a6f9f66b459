// File objects of the system services layer: reading a file from its first
// byte, and replacing a file atomically.
#ifndef VARSTORE_PLATFORM_FILE_H
#define VARSTORE_PLATFORM_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/atomic_file.h"

namespace varstore::platform {

enum class FileMode {
  kRead,     // an existing file, read from its first byte; a missing file fails
  kReplace,  // a new content that replaces the file whole on commit
};

// Outcome of an open, a write or a commit.
enum class FileStatus {
  kOk,
  kOpenFailed,   // cannot be opened or created
  kWriteFailed,  // a write, the flush to disk or the rename failed
};

// A backslash in a path is a folder separator.  A replacing file writes its
// new content aside in the target's folder (made when missing), and commit()
// flushes it to disk, renames it over the target and flushes the folder, so
// the target is always either the old file whole or the new one whole (see
// platform/atomic_file.h, also for the temporary files a kill leaves).
//
// A failed open, read, write or commit keeps the system's reason: error()
// gives it, and errno holds it when the failing call returns.
class File {
 public:
  File() = default;
  ~File();
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  FileStatus open(const char *path, FileMode mode);

  // Bytes read, at most count; 0 at the end, -1 on failure.
  int32_t read(void *buf, int32_t count);

  // Appends bytes to the new content; after a failure every later write and
  // the commit fail too.
  FileStatus write(const void *buf, size_t count);

  // Makes the new content the file's.  Without a commit the target stays as
  // it was and the temporary file is removed.
  FileStatus commit();

  // Size of an open file in bytes, or -1.
  int64_t size() const;

  // The path as the operating system sees it.
  const std::string &os_path() const { return path_; }

  // The errno of the last failure, 0 when none happened since open.
  int error() const { return error_; }

  // How later replacements hold their new content (tests choose the
  // fallback way with this).
  void set_replacement_way(varstore::platform::ReplacementWay way) { way_ = way; }

 private:
  bool flush_buffer();
  bool write_through(const void *data, size_t count);
  FileStatus fail(FileStatus status, int error);
  void discard();

  int fd_ = -1;  // the file being read
  varstore::platform::Replacement replacement_;
  varstore::platform::ReplacementWay way_ = varstore::platform::ReplacementWay::kAnonymous;
  mode_t file_mode_ = 0644;
  int error_ = 0;
  FileMode mode_ = FileMode::kRead;
  bool failed_ = false;
  std::string path_;
  char *buffer_ = nullptr;
  size_t buffered_ = 0;
  size_t read_pos_ = 0;
};

// Makes a new file object at *file; file_release closes it (discarding an
// uncommitted replacement) and frees it.
void file_create(File **file);
void file_release(File **file);

// The path with each backslash read as a folder separator.
std::string os_path(const char *path);

}  // namespace varstore::platform

#endif
