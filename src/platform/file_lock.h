// The lock that gives a variable file to one process at a time: an
// exclusive lock of a small lock file beside it, which the kernel drops when
// the process ends however it ends, so that a crash never leaves it held.
//
// The lock is an open-file-description lock (F_OFD_SETLK) of the file's
// first byte.  It belongs to the descriptor that took it: a child made by
// fork shares it until it closes its copy, which never unlocks it for the
// parent, so a FileLock only counts as held in the process that took it.
// The second byte is a short lock of the file's text: the holder writes its
// pid there when it takes the lock, and a process that is refused adds
// itself to the refusals the holder reads.  The text, two lines:
//
//   pid 1234
//   refused 2 last 5678
//
// The lock file (see lock_path_of) lies beside the file the variable
// file's name resolves to.  It is never opened through a symbolic link, is
// made with mode 0600 (less what the umask takes) and is used only when it is a regular
// file of this process's user.  It stays beside the variable file: removing
// it would let a second process lock a new file under the same name while
// the first still holds the old one.
#ifndef VARSTORE_PLATFORM_FILE_LOCK_H
#define VARSTORE_PLATFORM_FILE_LOCK_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varstore::platform {

enum class FileLockResult {
  kTaken,    // this process holds the lock now
  kBusy,     // another process holds it (the refusal is noted for it)
  kNoPlace,  // the lock file cannot be made: its folder takes no new file
  kUnusable  // the lock file is a link, not a regular file, not this user's, or cannot be used
};

struct FileLockOutcome {
  FileLockResult result = FileLockResult::kUnusable;
  int32_t holder = 0;  // kBusy: the holder's pid, 0 when its text does not tell
  std::string reason;  // kNoPlace, kUnusable: what is wrong
};

struct FileLockRefusals {
  uint64_t count = 0;    // processes refused since the lock was taken
  int32_t last_pid = 0;  // the last of them, 0 for none
};

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();  // closes the descriptor: the kernel drops the lock
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;

  // Takes the lock of the file at path (made when missing, its folder not),
  // without waiting.  A FileLock takes one lock once.
  FileLockOutcome take(const std::string &path);

  // True in the process that took the lock, while it holds it.
  bool held() const;

  // The refusals noted since the lock was taken (nothing when not held).
  FileLockRefusals refusals() const;

 private:
  int fd_ = -1;
  pid_t owner_ = 0;
};

// The file that the name path stands for: the lock belongs to the file,
// not to one of its names, so that a symbolic link (of the file or of a
// folder above it) leads to the same lock as the name it points to.  The
// name's own links are followed (a link to a missing file too), then the
// nearest folder that exists is resolved and the rest of the name put after
// it.  A hard link cannot be told from another file by its name, and keeps
// a lock of its own.
std::string resolved_file_path(const std::string &path);

// The lock file of the variable file at path: the resolved name with
// ".lock" after it, or, where that would make a name longer than a folder
// entry may be, the name cut to fit with a checksum of the whole name
// before ".lock".  Every process that locks a variable file finds its lock
// here.
std::string lock_path_of(const std::string &path);

// The pid of the process that holds the lock at path, 0 when its text does
// not tell, or nullopt when nobody holds it (or there is no usable lock
// file): a look that takes nothing.  With note, a holder counts the asker
// among its refusals.
std::optional<int32_t> file_lock_holder(const std::string &path, bool note);

}  // namespace varstore::platform

#endif
