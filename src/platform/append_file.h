// A file that grows by appends and is flushed to disk on demand: the
// journal beside the variable file.  Paths are as the operating system sees
// them (see os_path in file.h).
//
// The file is always one that create_replacing made, written through the
// descriptor it was made with: its name is never opened again, so that a
// link or another file put at the name afterwards (by another user who can
// write the folder) is never written (see checked_open.h).
//
// An append either lands whole or, when the disk refuses it (full, quota,
// I/O error), is taken back: the file is cut to its length before the
// append, so that a later append never lands behind a torn one.  errno
// tells a failure's reason when the call returns.
#ifndef VARSTORE_PLATFORM_APPEND_FILE_H
#define VARSTORE_PLATFORM_APPEND_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace varstore::platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile &) = delete;
  AppendFile &operator=(const AppendFile &) = delete;
  // Takes over the other's file (closing its own); the other is left closed.
  AppendFile(AppendFile &&other) noexcept;
  AppendFile &operator=(AppendFile &&other) noexcept;
  // Makes the file anew at path, atomically: the first bytes are written to
  // a temporary file in the same folder, flushed, and the temporary file is
  // renamed over path and the folder flushed.  Open for appends afterwards.
  // The mode is that of like_path's file when it is a regular file of this
  // process's user, else what the umask leaves of 0666 (see replacement_mode).
  bool create_replacing(const std::string &path, const void *first, size_t count,
                        const std::string &like_path);
  bool append(const void *data, size_t count);
  // Flushes the appended bytes to disk (the data, and the size).
  bool sync();
  int64_t size() const { return size_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

// Reads the whole regular file into out; false when it cannot be read
// (errno; ENOENT for a missing file, see open_for_reading for the rest).
bool read_whole_file(const std::string &path, std::string *out);
// Removes the file; true when it is gone (also when it was missing).
bool remove_file(const std::string &path);
// Renames from over to and flushes the folder.
bool rename_file(const std::string &from, const std::string &to);
bool file_exists(const std::string &path);

}  // namespace varstore::platform

#endif
