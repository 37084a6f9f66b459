#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/checksum.h"

namespace varstore::platform {

namespace {

constexpr off_t kLockByte = 0;  // held for as long as the file is the holder's
constexpr off_t kTextByte = 1;  // held while the text is read or written

// A byte's lock without waiting: true when taken (or, for F_UNLCK, let go).
bool lock_byte(int fd, short type, off_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// The text's lock is held for a few system calls at a time; a process that
// keeps it longer (stopped in a debugger) is not waited for past a second:
// the note or the reading is left out, never the load.
class TextLock {
 public:
  explicit TextLock(int fd) : fd_(fd) {
    for (int tries = 0; tries < 200; ++tries) {
      if (lock_byte(fd_, F_WRLCK, kTextByte)) {
        taken_ = true;
        return;
      }
      if (errno != EAGAIN && errno != EACCES) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~TextLock() {
    if (taken_) lock_byte(fd_, F_UNLCK, kTextByte);
  }
  TextLock(const TextLock &) = delete;
  TextLock &operator=(const TextLock &) = delete;
  bool taken() const { return taken_; }

 private:
  int fd_;
  bool taken_ = false;
};

struct LockText {
  int32_t pid = 0;
  uint64_t refused = 0;
  int32_t last = 0;
};

LockText read_text(int fd) {
  char buf[128] = {};
  LockText text;
  const ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
  if (got <= 0) return text;
  buf[got] = '\0';
  int pid = 0, last = 0;
  uint64_t refused = 0;
  // The second line is taken only as a whole; a first line alone still
  // names the holder.
  const int fields = std::sscanf(buf, "pid %d refused %" SCNu64 " last %d", &pid, &refused, &last);
  if (fields >= 1 && pid > 0) text.pid = pid;
  if (fields == 3) {
    text.refused = refused;
    text.last = last > 0 ? last : 0;
  }
  return text;
}

bool write_text(int fd, const LockText &text) {
  char buf[128];
  const int n =
      std::snprintf(buf, sizeof buf, "pid %d\nrefused %" PRIu64 " last %d\n",
                    static_cast<int>(text.pid), text.refused, static_cast<int>(text.last));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  return pwrite(fd, buf, static_cast<size_t>(n), 0) == n && ftruncate(fd, n) == 0;
}

// Counts this process among the holder's refusals; the holder's pid, 0 when
// its text does not tell.
int32_t note_refusal(int fd, bool note) {
  TextLock guard(fd);
  if (!guard.taken()) return 0;
  LockText text = read_text(fd);
  if (note && text.pid > 0) {
    ++text.refused;
    text.last = static_cast<int32_t>(getpid());
    write_text(fd, text);
  }
  return text.pid;
}

std::string system_reason(const std::string &path, int error) {
  return path + ": " + std::strerror(error);
}

// Why the open lock file at fd may not serve as one, or "" when it may.
std::string unusable_reason(int fd, const std::string &path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return system_reason(path, errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != geteuid()) return path + " belongs to another user";
  return "";
}

}  // namespace

std::string resolved_file_path(const std::string &path) {
  if (path.empty()) return path;
  if (char *real = realpath(path.c_str(), nullptr)) {
    std::string resolved(real);
    std::free(real);
    return resolved;
  }
  // A name that does not lead to a file (yet): its own links first, as far
  // as they go (the kernel's own limit of 40 hops).
  std::string name = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t size = readlink(name.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<size_t>(size) >= sizeof target) break;
    const size_t slash = name.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    name = target[0] == '/' ? std::string(target, static_cast<size_t>(size))
                            : folder + std::string(target, static_cast<size_t>(size));
  }
  // Then the nearest folder that exists, with the rest after it.
  std::string head = name, rest;
  for (;;) {
    const size_t slash = head.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : head.substr(0, slash);
    const std::string last = head.substr(slash == std::string::npos ? 0 : slash + 1);
    rest = "/" + last + rest;
    if (char *real = realpath(folder.c_str(), nullptr)) {
      std::string resolved(real);
      std::free(real);
      return (resolved == "/" ? std::string() : resolved) + rest;
    }
    if (errno != ENOENT || folder == head || folder == "/" || folder == ".") return name;
    head = folder;
  }
}

std::string lock_path_of(const std::string &given) {
  constexpr size_t kEntryMax = 255;  // bytes of a name in a folder (NAME_MAX)
  constexpr char kSuffix[] = ".lock";
  const std::string path = resolved_file_path(given);
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t name_size = path.size() - name_start;
  if (name_size + sizeof kSuffix - 1 <= kEntryMax) return path + kSuffix;
  char sum[16];
  std::snprintf(sum, sizeof sum, "~%08x", crc32_continue(0, path.data() + name_start, name_size));
  const size_t keep = kEntryMax - (sizeof kSuffix - 1) - std::strlen(sum);
  return path.substr(0, name_start + keep) + sum + kSuffix;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

FileLockOutcome FileLock::take(const std::string &path) {
  FileLockOutcome outcome;
  if (fd_ >= 0) {
    outcome.reason = path + ": this lock is taken already";
    return outcome;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    const bool there = lstat(path.c_str(), &st) == 0;
    // A folder that takes no new file takes no save either (a save writes
    // a new file beside the old one), so nothing needs the lock there.
    const bool no_place =
        !there && (error == EACCES || error == EROFS || error == ENOENT || error == ENOTDIR);
    outcome.result = no_place ? FileLockResult::kNoPlace : FileLockResult::kUnusable;
    outcome.reason = error == ELOOP ? path + " is a symbolic link" : system_reason(path, error);
    return outcome;
  }
  outcome.reason = unusable_reason(fd, path);
  if (!outcome.reason.empty()) {
    close(fd);
    return outcome;
  }
  if (!lock_byte(fd, F_WRLCK, kLockByte)) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      outcome.result = FileLockResult::kBusy;
      outcome.holder = note_refusal(fd, true);
    } else {
      outcome.reason = system_reason(path, error);
    }
    close(fd);
    return outcome;
  }
  {
    TextLock guard(fd);
    LockText text;
    text.pid = static_cast<int32_t>(getpid());
    // Without the text the lock holds all the same; a refused process
    // then says that it cannot tell the holder.
    write_text(fd, text);
  }
  fd_ = fd;
  owner_ = getpid();
  outcome.result = FileLockResult::kTaken;
  return outcome;
}

bool FileLock::held() const {
  return fd_ >= 0 && owner_ == getpid();
}

FileLockRefusals FileLock::refusals() const {
  FileLockRefusals refusals;
  if (!held()) return refusals;
  TextLock guard(fd_);
  if (!guard.taken()) return refusals;
  const LockText text = read_text(fd_);
  refusals.count = text.refused;
  refusals.last_pid = text.last;
  return refusals;
}

std::optional<int32_t> file_lock_holder(const std::string &path, bool note) {
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<int32_t> holder;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockByte;
  range.l_len = 1;
  if (unusable_reason(fd, path).empty() && fcntl(fd, F_OFD_GETLK, &range) == 0 &&
      range.l_type != F_UNLCK) {
    holder = note_refusal(fd, note);
  }
  close(fd);
  return holder;
}

}  // namespace varstore::platform
