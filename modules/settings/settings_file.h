// The settings file on disk: reading it with its identity, locking it
// against other writers, and replacing it atomically.
#ifndef VARSTORE_SETTINGS_FILE_H
#define VARSTORE_SETTINGS_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

#include "platform/atomic_file.h"

namespace varstore::settings {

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

// A user's settings may name his files, folders and endpoints, so the
// folders made for them are his alone, as for his other configuration
// (the variable file's folder, by contrast, is left to the umask).
inline constexpr mode_t kFolderMode = 0700;

// Makes the folder and the folders above it (kFolderMode) when missing.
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

// Replacing the file atomically (0 or an errno; on failure `path` is as it
// was and no temporary file is left), and the folder of a path.
using varstore::platform::parent_folder;
using varstore::platform::replace_file;

}  // namespace varstore::settings

#endif
