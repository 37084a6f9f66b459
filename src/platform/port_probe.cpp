/*
 * Tests whether a TCP address can be bound by binding a socket to it and closing that socket at
 * once. The text is first parsed as a numeric address of the family asked for, so a host name is
 * refused before a socket is made. reason is written only when the answer is false.
 */
#include "platform/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varstore::platform {

bool tcp_port_is_free(const std::string &host, int port, bool ipv6, std::string *reason) {
  if (port == 0) return true;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (ipv6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      *reason = "not a numeric IPv6 address";
      return false;
    }
    size = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      *reason = "not a numeric IPv4 address";
      return false;
    }
    size = sizeof *a;
  }
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  // As a server binds: a port that only closed connections wait on is free.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps the probe to IPv6, so an IPv4 socket on the same port does not make the address :: look
  // taken.
  if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0;
  // Taken before close, which may change errno.
  const int error = errno;
  close(fd);
  if (!bound) *reason = std::strerror(error);
  return bound;
}

}  // namespace varstore::platform
