/*
 * Makes a folder act like a full disk, either by mounting a small tmpfs on it and stuffing that
 * with a filler file, or by steering the ENOSPC shim through environment variables and a control
 * file. fill() and fail_flush() break the disk, and free_space() takes the fault away again. If
 * the tmpfs cannot be set up, the constructor does not throw but leaves ready_ false and the
 * reason in why_not_.
 */
#include "full_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace faults {
namespace {

constexpr size_t kPage = 4096;

std::string errno_text(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

const char *disk_kind_name(DiskKind kind) {
  return kind == DiskKind::kTmpfs ? "tmpfs" : "shim";
}

FullDisk::FullDisk(DiskKind kind, std::string folder, size_t size)
    : kind_(kind), folder_(std::move(folder)), control_(folder_ + ".enospc") {
  std::filesystem::create_directories(folder_);
  if (kind_ == DiskKind::kShim) {
    // A control file left from before would make the disk fail from the start.
    std::filesystem::remove(control_);
    setenv("FAULTS_ENOSPC_DIR", folder_.c_str(), 1);
    setenv("FAULTS_ENOSPC_CONTROL", control_.c_str(), 1);
    ready_ = true;
    return;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    why_not_ = errno_text("unshare(CLONE_NEWNS)");
    return;
  }
  // Mounts made from here on stay in this process's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_not_ = errno_text("making / private");
    return;
  }
  std::string options = "size=" + std::to_string(size) + ",mode=0700";
  if (mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not_ = errno_text("mounting a tmpfs");
    return;
  }
  mounted_ = true;
  ready_ = true;
}

FullDisk::~FullDisk() {
  if (kind_ == DiskKind::kShim) {
    unsetenv("FAULTS_ENOSPC_DIR");
    unsetenv("FAULTS_ENOSPC_CONTROL");
    std::error_code ignored;
    std::filesystem::remove(control_, ignored);
  }
  // MNT_DETACH lets the unmount go through even while files on the tmpfs are still open.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

void FullDisk::write_control(const std::string &text) {
  // A new file each time, so that the shim sees that it changed.
  std::string temporary = control_ + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(errno_text("writing the shim's control file"));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // The rename swaps in the finished file in one step, so the shim cannot read a half-written one.
  if (!ok || rename(temporary.c_str(), control_.c_str()) != 0) {
    throw std::runtime_error(errno_text("writing the shim's control file"));
  }
}

void FullDisk::fill(size_t bytes_left) {
  if (kind_ == DiskKind::kShim) {
    write_control(std::to_string(bytes_left));
    return;
  }
  std::string filler = folder_ + "/.filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(errno_text("making the filler"));
  std::vector<char> block(64 * 1024, 'f');
  // Writes 64 KB blocks until one is refused, then halves the size: 65536, 32768 and so on down to
  // 1. The loop ends when not even one byte fits.
  for (size_t chunk = block.size(); chunk > 0;) {
    ssize_t n = ::write(fd, block.data(), chunk);
    if (n < 0 && errno == ENOSPC) {
      chunk /= 2;  // the last pages take smaller writes
      continue;
    }
    if (n < 0) {
      close(fd);
      throw std::runtime_error(errno_text("filling the disk"));
    }
  }
  if (bytes_left > 0) {
    off_t size = lseek(fd, 0, SEEK_END);
    // A tmpfs gives out whole pages, so the room is rounded up: 5000 bytes free 8192, and 8192
    // stay 8192.
    off_t freed = static_cast<off_t>((bytes_left + kPage - 1) / kPage * kPage);
    if (ftruncate(fd, size > freed ? size - freed : 0) != 0) {
      close(fd);
      throw std::runtime_error(errno_text("freeing some space"));
    }
  }
  close(fd);
}

void FullDisk::fail_flush() {
  if (kind_ != DiskKind::kShim) throw std::logic_error("only the shim fails flushes alone");
  write_control("fsync");
}

void FullDisk::free_space() {
  if (kind_ == DiskKind::kShim) {
    std::error_code ignored;
    // Without a control file the shim sets no limit and lets syncs through, so this ends both
    // kinds of fault.
    std::filesystem::remove(control_, ignored);
    return;
  }
  std::filesystem::remove(folder_ + "/.filler");
}

}  // namespace faults
