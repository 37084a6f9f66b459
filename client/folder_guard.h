// The check a client makes before it connects to the default endpoint: the
// folder that holds the socket must be its own user's and closed to group
// and others (platform/private_folder.h, the server's own rule), or another
// user's server could sit there, read what is sent and answer what it likes.
// An endpoint that is given (an argument, VARSTORE_RPC_ENDPOINT,
// VARSTORE_EVENTS_ENDPOINT) is the user's choice and is not checked.
#ifndef VARSTORE_CLIENT_FOLDER_GUARD_H
#define VARSTORE_CLIENT_FOLDER_GUARD_H

#include <string>

namespace varstore::client {

// The folder to check for an endpoint chosen by the default rule: the
// default endpoint's folder when VARSTORE_RPC_ENDPOINT is not set, else "".
std::string default_folder_to_guard();

// VAR_OK when folder is "", missing (nothing listens there) or private;
// else VARC_ERR_NOT_PRIVATE with the reason (folder, owner, mode).
int check_guarded_folder(const std::string &folder, const std::string &endpoint,
                         std::string &reason);

}  // namespace varstore::client

#endif
