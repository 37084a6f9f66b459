// The endpoint that the remote-call server binds and the client connects to
// when none is given.  The rule is computed here from what the caller read
// of its process (platform/environment.h reads it), so that the server and
// the client cannot drift apart:
//
//   VARSTORE_RPC_ENDPOINT when it is set and not empty; else
//   ipc://$XDG_RUNTIME_DIR/varstore/rpc when XDG_RUNTIME_DIR is an absolute
//   path; else ipc:///tmp/varstore-UID/rpc, a folder of the user's own.
#ifndef VARSTORE_COMMON_ENDPOINT_RULE_H
#define VARSTORE_COMMON_ENDPOINT_RULE_H

#include <string>

namespace varstore::common {

inline constexpr const char kEndpointVariable[] = "VARSTORE_RPC_ENDPOINT";
inline constexpr const char kRuntimeFolderVariable[] = "XDG_RUNTIME_DIR";

// The folder that holds the default socket.  runtime_folder may be null.
inline std::string default_endpoint_folder(const char *runtime_folder, unsigned int uid) {
  if (runtime_folder != nullptr && runtime_folder[0] == '/') {
    return std::string(runtime_folder) + "/varstore";
  }
  return "/tmp/varstore-" + std::to_string(uid);
}

inline std::string default_endpoint(const char *runtime_folder, unsigned int uid) {
  return "ipc://" + default_endpoint_folder(runtime_folder, uid) + "/rpc";
}

}  // namespace varstore::common

#endif
