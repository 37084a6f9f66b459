/*
 * Finds the user behind a TCP connection by asking the kernel about the socket at its far end. The
 * connection's two addresses, swapped to the peer's point of view, become the key of one netlink
 * socket-diagnostics request, and the user id is taken from the record that answers it. A failure
 * at any step gives nullopt, so the caller cannot mistake it for a user id.
 */
#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace varstore::platform {

namespace {

// The socket's address and port as inet_diag names them (network order).
bool fill(const sockaddr_storage &address, __be16 *port, __be32 *words, int *family) {
  if (address.ss_family == AF_INET) {
    const auto &a = reinterpret_cast<const sockaddr_in &>(address);
    *port = a.sin_port;
    // An IPv4 address fills only the first of the four words; the others stay zero from the
    // request's initialisation.
    std::memcpy(words, &a.sin_addr, sizeof a.sin_addr);
    *family = AF_INET;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
    *port = a.sin6_port;
    std::memcpy(words, &a.sin6_addr, sizeof a.sin6_addr);
    *family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

std::optional<uid_t> tcp_peer_owner(int connected) {
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  if (getsockname(connected, reinterpret_cast<sockaddr *>(&local), &local_size) != 0 ||
      getpeername(connected, reinterpret_cast<sockaddr *>(&peer), &peer_size) != 0) {
    return std::nullopt;
  }
  // Netlink expects the request directly behind its header, so both go out as one block.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  int family = 0, peer_family = 0;
  // The peer's socket: its source is the peer, its destination this end.
  if (!fill(peer, &message.request.id.idiag_sport, message.request.id.idiag_src, &family) ||
      !fill(local, &message.request.id.idiag_dport, message.request.id.idiag_dst, &peer_family) ||
      family != peer_family) {
    return std::nullopt;
  }
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request rules out no TCP state.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_if = 0;
  // The caller has no cookie for the peer's socket; this value tells the kernel to match by
  // addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::optional<uid_t> owner;
  if (send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t got = recv(fd, reply, sizeof reply, 0);
    // The first message answers: the socket's record, or an error (the
    // socket is gone, or the kernel does not tell).
    const auto *h = reinterpret_cast<const nlmsghdr *>(reply);
    // A failed recv counts as an empty reply, which the length test below turns away.
    const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
    // The order matters: the header must have arrived before nlmsg_len is read, and the record
    // must fit in what arrived before idiag_uid is.
    if (size >= sizeof *h && h->nlmsg_len <= size &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) &&
        h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
      owner = static_cast<uid_t>(found->idiag_uid);
    }
  }
  close(fd);
  return owner;
}

}  // namespace varstore::platform
