#include "transport/endpoint.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/endpoint_rule.h"
#include "platform/private_folder.h"
#include "platform/unix_socket.h"

namespace varstore::rpc {

namespace {

bool parse_tcp(std::string_view rest, EndpointInfo &info, std::string &error) {
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    error = "a tcp endpoint needs the form tcp://HOST:PORT";
    return false;
  }
  std::string host(rest.substr(0, colon));
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      error = "an IPv6 address needs the form tcp://[ADDRESS]:PORT";
      return false;
    }
    host = host.substr(1, host.size() - 2);
    info.ipv6_literal = true;
  }
  info.transport = Transport::kTcp;
  info.loopback = common::host_is_loopback(host);
  // ZeroMQ binds addresses and interface names but resolves no host names.
  if (strcasecmp(host.c_str(), "localhost") == 0) {
    info.bind_endpoint = "tcp://127.0.0.1" + std::string(rest.substr(colon));
  }
  return true;
}

}  // namespace

bool parse_endpoint(std::string_view endpoint, EndpointInfo &info, std::string &error) {
  info = EndpointInfo{};
  info.bind_endpoint = std::string(endpoint);
  constexpr std::string_view kIpc = "ipc://";
  constexpr std::string_view kTcp = "tcp://";
  if (endpoint.substr(0, kIpc.size()) == kIpc) {
    const std::string_view path = endpoint.substr(kIpc.size());
    if (path.empty()) {
      error = "an ipc endpoint needs a path";
      return false;
    }
    info.transport = Transport::kIpc;
    if (path != "*" && path.front() != '@') info.ipc_path = std::string(path);
    return true;
  }
  if (endpoint.substr(0, kTcp.size()) == kTcp)
    return parse_tcp(endpoint.substr(kTcp.size()), info, error);
  error = "unsupported endpoint (use ipc://PATH or tcp://HOST:PORT)";
  return false;
}

bool make_private_folder(const std::string &folder, std::string &error) {
  if (mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder must be usable by us.
    // Through a descriptor of the folder just made, never its name: a link
    // put there since (the parent may be shared) is not followed.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made {};
    const bool ours = fd >= 0 && fstat(fd, &made) == 0 && made.st_uid == geteuid();
    const bool set = ours && fchmod(fd, 0700) == 0;
    const int reason = errno;
    if (fd >= 0) close(fd);
    if (!set) {
      error = "cannot set the mode of folder " + folder + ": " +
              (ours || fd < 0 ? std::strerror(reason) : "it was swapped for another user's");
      return false;
    }
    return true;
  }
  if (errno != EEXIST) {
    error = "cannot make folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  // The same rule as the clients'.
  return varstore::platform::check_private_folder(folder, error) ==
         varstore::platform::FolderTrust::kPrivate;
}

bool check_ipc_path_free(const std::string &path, std::string &error) {
  // A socket file left behind is fine: ZeroMQ replaces it.
  bool stale = false;
  return varstore::platform::socket_path_free(path, &stale, error);
}

}  // namespace varstore::rpc
