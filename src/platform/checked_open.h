// Files in folders that other users may write, where a FIFO, a device or a
// link can be planted at a name before the process comes, or swapped in
// while it works.  Two rules hold for every file the store, its modules and
// vard use there:
//
//  - A file is read only when it is a regular file, and opening it never
//    waits: a FIFO or a device at the name is refused before anything is
//    read from it (an open of a FIFO would wait for a writer, deaf to
//    signals whose handlers restart it).
//  - A file that is written is one the process made itself (O_EXCL or an
//    unnamed file, renamed into place: see atomic_file.h and
//    append_file.h) and is written through the descriptor it was made with,
//    never through its name again.  A file found at a name the process
//    would replace is replaced only when it is a regular file of the
//    process's own user.
#ifndef VARSTORE_PLATFORM_CHECKED_OPEN_H
#define VARSTORE_PLATFORM_CHECKED_OPEN_H

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace varstore::platform {

// The errno of a refused file that is neither a regular file nor a folder
// (as the settings module has always said it).
constexpr int kNotARegularFile = EINVAL;

enum class Links {
  kFollow,  // a name given by the operator, which may be a link
  kRefuse,  // a name of the process's own making: a link there was planted
};

// A descriptor for reading the regular file at path (blocking as usual),
// or -1 with errno: the system's reason, ELOOP for a link that is refused,
// EISDIR for a folder, kNotARegularFile for anything else.  info, when given,
// receives the file's fstat.
int open_for_reading(const std::string &path, Links links = Links::kFollow,
                     struct stat *info = nullptr);

// The reason for an errno of open_for_reading, in words ("not a regular
// file" rather than the system's text for kNotARegularFile).
std::string open_failure_text(int error);

// Empty when nothing is at path, or a regular file of the effective user
// (no link) that may be replaced; else why it may not be, in words.
std::string replacement_refusal(const std::string &path);

}  // namespace varstore::platform

#endif
