// The settings file on disk: reading it with its identity, locking it
// against other writers, and replacing it atomically.
#ifndef VARSTORE_SETTINGS_FILE_H
#define VARSTORE_SETTINGS_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace settings {

// What tells one state of the file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileIdentity &other) const;
};

FileIdentity identity_of(const struct stat &info);

struct FileContent {
  int error = 0;  // 0, or the errno that stopped the reading; ENOENT: no file
  std::string text;
  FileIdentity identity;
  mode_t mode = 0600;  // the file's permissions, kept when it is replaced
};

// Reads the whole file.  A path that is not a regular file is an error.
FileContent read_file(const std::string &path);

// The file a symbolic link at `path` leads to (so that replacing the file
// keeps the link); `path` itself when it is no link or leads nowhere yet.
std::string file_behind_links(const std::string &path);

// Makes the folder and the folders above it (mode 0700) when missing.
// Returns 0 or an errno.
int make_folders(const std::string &folder);

// An exclusive advisory lock (flock) on `path`.lock, held while this lives.
class FileLock {
 public:
  explicit FileLock(const std::string &path);
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  int error() const { return error_; }  // 0 when the lock is held

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Writes `content` to a temporary file in the same folder, flushes it to the
// disk, renames it over `path` and flushes the folder.  Returns 0 or an
// errno; on failure `path` is as it was and no temporary file is left.
int replace_file(const std::string &path, std::string_view content, mode_t mode);

std::string folder_of(const std::string &path);

}  // namespace settings

#endif
