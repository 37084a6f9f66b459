// Whether a folder may hold the sockets of one user: the folder of the
// default endpoint is trusted only when it is a real folder (not a link) of
// the process's own user that no group or other user may enter.  The server
// refuses to serve in any other folder, and the clients refuse to connect
// into one: another user who made it could have put a server of their own
// there, and would then read what is sent and answer what it likes.
#ifndef VARSTORE_PLATFORM_PRIVATE_FOLDER_H
#define VARSTORE_PLATFORM_PRIVATE_FOLDER_H

#include <string>

namespace varstore::platform {

enum class FolderTrust {
  kPrivate,  // a folder of this user, mode 0700 or less
  kMissing,  // nothing there
  kRefused,  // anything else; the reason says what (owner, mode, kind)
};

// reason names the folder, and for a folder refused its owner and mode.
FolderTrust check_private_folder(const std::string &folder, std::string &reason);

}  // namespace varstore::platform

#endif
