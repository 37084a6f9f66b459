// What the server checks and prepares about its endpoint before it binds.
#ifndef VARSTORE_RPC_ENDPOINT_H
#define VARSTORE_RPC_ENDPOINT_H

#include <string>
#include <string_view>

namespace varstore::rpc {

enum class Transport { kIpc, kTcp };

struct EndpointInfo {
  Transport transport = Transport::kIpc;
  std::string ipc_path;       // ipc: the socket's file path ("" for "*" or "@abstract")
  bool loopback = false;      // tcp: the host is 127.0.0.0/8, ::1 or localhost
  bool ipv6_literal = false;  // tcp: the host is a bracketed IPv6 address
  std::string bind_endpoint;  // what ZeroMQ binds: the endpoint, "localhost" as 127.0.0.1
};

// Accepts "ipc://PATH" and "tcp://HOST:PORT"; false with a reason otherwise.
bool parse_endpoint(std::string_view endpoint, EndpointInfo &info, std::string &error);

// Makes the folder with mode 0700 if it does not exist; refuses one that is
// not a real folder, belongs to another user or is open to group or others.
bool make_private_folder(const std::string &folder, std::string &error);

// Refuses a path at which a server already answers or which is some other
// kind of file; ZeroMQ would otherwise remove the file and take the path.
bool check_ipc_path_free(const std::string &path, std::string &error);

}  // namespace varstore::rpc

#endif
