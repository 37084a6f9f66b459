/*
 * Judges by ownership whether a link or a file may serve as the trace; both checks end in
 * foreign_refusal, which inspects the folder only when the owner is not the effective user.
 */
#include "link_rule.h"

#include <unistd.h>

namespace varstore::trace {
namespace {

// Empty when something of `owner` at `path` is one we may use; else why not.
std::string foreign_refusal(const std::string &path, uid_t owner, const char *what) {
  if (owner == geteuid()) return {};
  const std::string::size_type slash = path.rfind('/');
  // "a.log" gives ".", "/a.log" gives "/", and "/tmp/a.log" gives "/tmp".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0) return "its folder cannot be inspected";
  if (owner == dir.st_uid || (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  return std::string("it is ") + what + " of another user in a folder that others may write";
}

}  // namespace

std::string link_refusal(const std::string &path) {
  struct stat link {};
  // lstat reports on the link itself, where stat would follow it; a name that lstat cannot read
  // counts as no link.
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
  return foreign_refusal(path, link.st_uid, "a link");
}

std::string file_refusal(const std::string &path, const struct stat &file) {
  if (!S_ISREG(file.st_mode)) return "it is not a regular file";
  return foreign_refusal(path, file.st_uid, "a file");
}

}  // namespace varstore::trace
