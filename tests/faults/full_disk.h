// A folder whose file system can be filled up and emptied again: a small
// tmpfs mounted in a mount namespace of the test process's own where it may
// mount one, else the ENOSPC shim (enospc_shim.c) watching the folder.
#ifndef VARSTORE_TESTS_FAULTS_FULL_DISK_H
#define VARSTORE_TESTS_FAULTS_FULL_DISK_H

#include <cstddef>
#include <ostream>
#include <string>

namespace faults {

enum class DiskKind { kTmpfs, kShim };

const char *disk_kind_name(DiskKind kind);
inline void PrintTo(DiskKind kind, std::ostream *out) {
  *out << disk_kind_name(kind);
}

class FullDisk {
 public:
  // Makes the folder.  kTmpfs mounts a tmpfs of `size` bytes on it (in a
  // private mount namespace, so nothing outside the process sees it); kShim
  // points the shim, which the program links, at it through the
  // environment, which child processes inherit.
  FullDisk(DiskKind kind, std::string folder, size_t size = 1 << 20);
  ~FullDisk();
  FullDisk(const FullDisk &) = delete;
  FullDisk &operator=(const FullDisk &) = delete;

  // False when a tmpfs cannot be mounted here (no privilege); why_not() says why.
  bool ready() const { return ready_; }
  const std::string &why_not() const { return why_not_; }
  const std::string &folder() const { return folder_; }
  DiskKind kind() const { return kind_; }

  // Fills the disk, leaving about `bytes_left` free (a tmpfs counts whole
  // pages).
  void fill(size_t bytes_left = 0);
  // Writes go through but flushing a file to the disk fails (the shim only).
  void fail_flush();
  // Gives the space back.
  void free_space();

 private:
  void write_control(const std::string &text);

  DiskKind kind_;
  std::string folder_;
  std::string control_;  // shim control file
  bool ready_ = false;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace faults

#endif
