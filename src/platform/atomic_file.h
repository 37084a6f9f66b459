// Replacing a file atomically, and the folder helpers it needs.  Readers of
// the target always see either the old file whole or the new one whole, and
// a process killed at any moment of a replacement leaves at most one stale
// temporary file beside the target (which the next replacement removes),
// however often it is killed.
//
// Every function returns 0 or the errno of the failing call, and leaves
// errno set to that value when it fails.
#ifndef VARSTORE_PLATFORM_ATOMIC_FILE_H
#define VARSTORE_PLATFORM_ATOMIC_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace varstore::platform {

// The folder of a path: "." for a bare name, "/" for a name at the root.
std::string parent_folder(const std::string &path);

// Makes the folder and its missing parents with `mode` (the umask applies);
// ENOTDIR when something on the way is no folder.  The caller chooses the
// mode for what the folder will hold.
int make_folders(const std::string &folder, mode_t mode);

// The mode a new file gets: what the process's umask leaves of 0666, as a
// file made by open(2) would get, so that a host that runs with umask 077
// keeps its files to itself.  Read from /proc/self/status (022 without it),
// never by changing the umask, which other threads share.
mode_t new_file_mode();

// The mode of the file that replaces the one at path: that file's read and
// write bits when it is a regular file of this process's user (the name
// itself, no link followed), else new_file_mode().  Another user's file or
// link planted at the name never lends its mode (nor any set-id or sticky
// bit) to a file of this process's.  *is_folder is set for a folder there.
mode_t replacement_mode(const std::string &path, bool *is_folder = nullptr);

// Flushes the folder's entries (a rename in it) to the disk.
int sync_folder(const std::string &folder);

// Writes the whole buffer, retrying short and interrupted writes.
int write_all(int fd, const void *data, std::size_t size);

// How a replacement holds its new content until it is whole.
enum class ReplacementWay {
  // An unnamed file (O_TMPFILE) in the target's folder, given the fixed
  // temporary name only for the moment between being whole and being
  // renamed over the target.  Where the filesystem or the kernel refuses
  // unnamed files, the replacement works as kFixedName.
  kAnonymous,
  // The fixed temporary name (the target's name with ".tmp") from the
  // start, under the folder's lock until it is renamed.
  kFixedName,
};

// One replacement of a file: begin(), write the new content to fd(), then
// commit() (or abandon(), which the destructor does).  The fixed temporary
// name is only ever used under an exclusive lock (flock) on the target's
// folder, so that two processes or threads replacing files in one folder
// never write into or rename each other's file; a stale temporary file found
// under the lock is a leftover of a killed replacement and is removed.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  // The target's folder must exist.
  int begin(const std::string &target, ReplacementWay way = ReplacementWay::kAnonymous);
  int fd() const { return fd_; }
  // Whether the new content is in an unnamed file (false: the fixed name).
  bool anonymous() const { return anonymous_; }

  // Gives the new file `mode`, flushes it to the disk, renames it over the
  // target and flushes the folder.  On failure the target is as it was and
  // no temporary file is left.
  int commit(mode_t mode);

  // Drops the new content; the target stays as it was.
  void abandon();

 private:
  int lock_folder();
  void unlock_folder();

  std::string target_;
  std::string folder_;
  std::string temporary_;  // the fixed temporary name
  int fd_ = -1;
  int folder_fd_ = -1;  // open while the folder's lock is held
  bool anonymous_ = false;
  bool named_ = false;  // the temporary name exists and is ours
};

// Replaces the file at `path` with `content`, of mode `mode`.
int replace_file(const std::string &path, std::string_view content, mode_t mode);

}  // namespace varstore::platform

#endif
