// Which endpoint a client calls and how it checks it.  An endpoint given
// (an argument, VARSTORE_RPC_ENDPOINT, VARSTORE_LOCAL_ENDPOINT) is the
// user's choice: ZeroMQ for ipc:// and tcp://, the local transport for
// unix://.  Without one the client takes the local endpoint of the server
// that the default rule names when that server offers one (its socket is
// there, common/endpoint_rule.h), else the ZeroMQ endpoint.  A choice by
// the rule keeps the private-folder check, and on the local transport the
// server must also be this user's: the client never passes over to a
// weaker check.
#ifndef VARSTORE_CLIENT_ENDPOINT_CHOICE_H
#define VARSTORE_CLIENT_ENDPOINT_CHOICE_H

#include <string>

namespace varstore::client {

struct EndpointChoice {
  std::string endpoint;
  bool local = false;          // unix://PATH
  bool own_user_only = false;  // the server must run as this user
  std::string guarded_folder;  // client/folder_guard.h; "" checks nothing
};

// given may be null or "".  A client that holds CURVE keys asked for the
// ZeroMQ endpoint's check: the default rule then takes no local endpoint.
// False when the default endpoint is too long.
bool choose_endpoint(const char *given, bool curve, EndpointChoice &choice);

}  // namespace varstore::client

#endif
