// The endpoint that the remote-call server binds and the client connects to
// when none is given.  The rule is computed here from what the caller read
// of its process (platform/environment.h reads it), so that the server and
// the client cannot drift apart:
//
//   VARSTORE_RPC_ENDPOINT when it is set and not empty; else
//   ipc://$XDG_RUNTIME_DIR/varstore/rpc when XDG_RUNTIME_DIR is an absolute
//   path; else ipc:///tmp/varstore-UID/rpc, a folder of the user's own.
//
// The change stream's endpoint follows from it by one rule, the same for
// the server and every subscriber:
//
//   VARSTORE_EVENTS_ENDPOINT when it is set and not empty; else "events" in
//   the folder of an ipc rpc endpoint (the one in use: given, or the
//   default); else none (a server on tcp serves the stream only where told).
//
// The local endpoint (a unix stream socket, unix://PATH) follows the same
// rule: VARSTORE_LOCAL_ENDPOINT when it is set ("off": none), else `local`
// in the folder of an ipc rpc endpoint (the default one or the one
// configured); a server on tcp has none unless it is given.
//
// It also says which tcp hosts are loopback: a server on loopback is reached
// by every user of this machine and nobody else, so the server and vard judge
// tcp without CURVE by the same test.
#ifndef VARSTORE_COMMON_ENDPOINT_RULE_H
#define VARSTORE_COMMON_ENDPOINT_RULE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <string>
#include <string_view>

namespace varstore::common {

inline constexpr const char kEndpointVariable[] = "VARSTORE_RPC_ENDPOINT";
inline constexpr const char kRuntimeFolderVariable[] = "XDG_RUNTIME_DIR";
inline constexpr const char kEventsEndpointVariable[] = "VARSTORE_EVENTS_ENDPOINT";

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

inline constexpr const char kLocalEndpointVariable[] = "VARSTORE_LOCAL_ENDPOINT";
inline constexpr std::string_view kLocalScheme = "unix://";
inline constexpr std::string_view kLocalOff = "off";
inline constexpr const char kLocalSocketName[] = "local";

// The path of "unix://PATH"; empty for any other endpoint.
inline std::string local_path(std::string_view endpoint) {
  if (endpoint.substr(0, kLocalScheme.size()) != kLocalScheme) return {};
  return std::string(endpoint.substr(kLocalScheme.size()));
}

// The socket `name` in the folder of an ipc rpc endpoint's socket, written
// with `scheme`; "" for any other endpoint.
inline std::string socket_beside(std::string_view rpc_endpoint, std::string_view scheme,
                                 std::string_view name) {
  constexpr std::string_view kIpc = "ipc://";
  const auto slash = rpc_endpoint.rfind('/');
  if (rpc_endpoint.substr(0, kIpc.size()) != kIpc || slash == std::string_view::npos ||
      slash < kIpc.size()) {
    return {};
  }
  return std::string(scheme) +
         std::string(rpc_endpoint.substr(kIpc.size(), slash + 1 - kIpc.size())) + std::string(name);
}

// The local endpoint of a server whose rpc endpoint is rpc_endpoint, when
// none is configured: `local` beside an ipc socket of an absolute path.
inline std::string local_endpoint_beside(std::string_view rpc_endpoint) {
  if (rpc_endpoint.substr(0, 7) != "ipc:///") return {};
  return socket_beside(rpc_endpoint, kLocalScheme, kLocalSocketName);
}

// The local endpoint by the rule above from what the process read: the
// variable (may be null) and its rpc endpoint.  "" when there is none.
inline std::string local_endpoint(const char *configured, std::string_view rpc_endpoint) {
  if (configured != nullptr && configured[0] != '\0') {
    return std::string_view(configured) == kLocalOff ? std::string() : std::string(configured);
  }
  return local_endpoint_beside(rpc_endpoint);
}

// The change stream's endpoint: `configured` (what VARSTORE_EVENTS_ENDPOINT
// holds, may be null) when not empty, else "events" beside an ipc
// `rpc_endpoint`; empty when there is none.
inline std::string events_endpoint(const char *configured, std::string_view rpc_endpoint) {
  if (configured != nullptr && configured[0] != '\0') return configured;
  return socket_beside(rpc_endpoint, "ipc://", "events");
}

// Whether a host (an address without brackets, or "localhost") is this
// machine's loopback: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6
// (::ffff:127.x.y.z, as a dual-stack socket names an IPv4 peer).  The one
// test for every listener and peer check of the system: the remote-call
// server and vard's endpoints, the web face's listen address and its
// per-user count of loopback peers.
inline bool host_is_loopback(const std::string &host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The host of "tcp://HOST:PORT" ("[ADDRESS]" unbracketed); empty for any
// other endpoint.
inline std::string tcp_host(std::string_view endpoint) {
  constexpr std::string_view kTcp = "tcp://";
  if (endpoint.substr(0, kTcp.size()) != kTcp) return {};
  std::string_view rest = endpoint.substr(kTcp.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {};
  rest = rest.substr(0, colon);
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    rest = rest.substr(1, rest.size() - 2);
  }
  return std::string(rest);
}

}  // namespace varstore::common

#endif
