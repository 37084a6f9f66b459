/*
 * Decides from the owners and the folder's mode whether a symbolic link may be followed.
 */
#include "link_rule.h"

#include <sys/stat.h>
#include <unistd.h>

namespace varstore::trace {

std::string link_refusal(const std::string &path) {
  struct stat link {};
  // A name that does not exist yet passes too, since lstat fails on it.
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
  if (link.st_uid == geteuid()) return {};
  const std::string::size_type slash = path.rfind('/');
  // "t.log" gives ".", "/t.log" gives "/", and "a/t.log" gives "a".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0) return "its folder cannot be inspected";
  if (link.st_uid == dir.st_uid || (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  return "it is a link of another user in a folder that others may write";
}

}  // namespace varstore::trace
