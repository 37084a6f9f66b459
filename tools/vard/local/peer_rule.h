// The kernel's word on a peer against the users and groups let in.
#ifndef VARSTORE_VARD_LOCAL_PEER_RULE_H
#define VARSTORE_VARD_LOCAL_PEER_RULE_H

#include <string>

#include "local_options.h"
#include "platform/unix_socket.h"

namespace varstore::vard::local {

// True for the server's own user, a user let in, or a member (primary or
// supplementary group) of a group let in.
bool admits(const PeerRule &rule, const platform::PeerCredentials &peer);

// "user 1000" for the caps and the log.
std::string peer_name(const platform::PeerCredentials &peer);

}  // namespace varstore::vard::local

#endif
