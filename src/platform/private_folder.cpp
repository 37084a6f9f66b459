/*
 * Sorts a path into private, missing or refused by one lstat of it. The checks run from existence
 * to kind, owner and mode, and the first that fails sets reason.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varstore::platform {

FolderTrust check_private_folder(const std::string &folder, std::string &reason) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below.
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      reason = "folder " + folder + " does not exist";
      return FolderTrust::kMissing;
    }
    reason = "cannot inspect folder " + folder + ": " + std::strerror(errno);
    return FolderTrust::kRefused;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = folder + " is not a folder";
    return FolderTrust::kRefused;
  }
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string facts = " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
  if (st.st_uid != geteuid()) {
    reason = "folder " + folder + " belongs to another user" + facts + ", not to uid " +
             std::to_string(geteuid());
    return FolderTrust::kRefused;
  }
  // Mode 0750 leaves 050 here and is refused; 0700 and 0500 leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    reason = "folder " + folder + " is open to group or others" + facts + "; it needs mode 0700";
    return FolderTrust::kRefused;
  }
  reason.clear();
  return FolderTrust::kPrivate;
}

}  // namespace varstore::platform
