/*
 * Sets up and uses unix stream sockets named by a path. A listener is made in a fixed order: the
 * folder is checked, a dead socket file is cleared away, then the new one is bound with a narrow
 * umask and its device and inode are noted, so that closing removes only that file. The client
 * side connects under a time limit. The read and write helpers retry after a signal and otherwise
 * hand the system's result to the caller, errno included.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varstore::platform {

namespace {

// The path must leave room for its NUL: sun_path has 108 bytes on Linux, so 107 is the longest
// that passes.
bool address_of(const std::string &path, sockaddr_un &address) {
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// "a.sock" gives ".", "/a.sock" gives "/" and "/run/x/a.sock" gives "/run/x".
std::string folder_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder must be this user's and writable by nobody else: another user
// who could write there could replace the socket with one of their own.
bool check_socket_folder(const std::string &folder, bool open_to_others, std::string &error) {
  if (mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits from mkdir's 0700, so the mode is set again. Going through a
    // descriptor opened with O_NOFOLLOW keeps the change off the target of a link put there
    // meanwhile.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool set = fd >= 0 && fchmod(fd, 0700) == 0;
    if (fd >= 0) close(fd);
    if (!set) {
      error = "cannot set the mode of folder " + folder + ": " + std::strerror(errno);
      return false;
    }
  } else if (errno != EEXIST) {
    error = "cannot make folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // A folder just made goes through the same checks as one that was there before.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = folder + " is not a folder";
    return false;
  }
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_uid != geteuid()) {
    error = "folder " + folder + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
            std::to_string(geteuid());
    return false;
  }
  // Mode 0755 leaves 0 under 022 and passes when others may connect, but leaves 055 under 077 and
  // is refused for a private socket.
  const mode_t forbidden = open_to_others ? 022 : 077;
  if ((st.st_mode & forbidden) != 0) {
    error = "folder " + folder + " has mode " + mode +
            (open_to_others ? "; group and others must not write to it" : "; it needs mode 0700");
    return false;
  }
  return true;
}

// A socket file that no server answers on is left from one that died.
bool take_path(const std::string &path, std::string &error) {
  bool stale = false;
  if (!socket_path_free(path, &stale, error)) return false;
  // ENOENT means somebody else removed the file first, which serves as well.
  if (stale && unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove the old socket " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// Tells a live socket from a dead one by connecting to it. True means the path can be used, but
// with stale set the old file still has to be unlinked before a bind.
bool socket_path_free(const std::string &path, bool *stale, std::string &error) {
  *stale = false;
  sockaddr_un address{};
  if (!address_of(path, address)) {
    error = "the socket path " + path + " is empty or longer than " +
            std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = "cannot inspect " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " exists and is not a socket";
    return false;
  }
  // Non-blocking, so that a server with a full backlog cannot hold up the probe.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  const int rc = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
  const int reason = errno;
  close(probe);
  // EAGAIN comes from a full backlog, so there is a listener even though the connect failed.
  if (rc == 0 || reason == EAGAIN || reason == EINPROGRESS) {
    error = "another server already listens there";
    return false;
  }
  // A refusal means the file is there with nobody listening. ENOENT means it went after the lstat,
  // so nothing is left to remove.
  if (reason == ECONNREFUSED || reason == ENOENT) {
    *stale = reason == ECONNREFUSED;
    return true;
  }
  error = "cannot probe " + path + ": " + std::strerror(reason);
  return false;
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    return std::nullopt;
  }
  PeerCredentials peer;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
#ifdef SO_PEERGROUPS
  // When the buffer is too small the kernel answers ERANGE and puts the bytes needed in bytes: 100
  // groups give 400, and the next try has room for 101. If no try succeeds, groups stays as it was
  // and the other credentials are still returned.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
#endif
  return peer;
}

ListeningSocket listen_unix(const std::string &path, bool open_to_others, std::string &error) {
  ListeningSocket made;
  sockaddr_un address{};
  if (!address_of(path, address)) {
    error = "the socket path " + path + " is empty or longer than " +
            std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return made;
  }
  // The folder comes first: nothing is probed or unlinked in a folder that failed its check.
  if (!check_socket_folder(folder_of(path), open_to_others, error) || !take_path(path, error)) {
    return made;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return made;
  }
  // The file comes into being with the umask's mode: no moment in which it
  // is open wider than wanted.
  const mode_t old = umask(open_to_others ? 0111 : 077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
  const int reason = errno;
  umask(old);
  if (bound != 0) {
    error = "cannot bind " + path + ": " + std::strerror(reason);
    close(fd);
    return made;
  }
  struct stat st {};
  // From the bind on the file exists, so a failure here has to unlink it as well as close the
  // descriptor.
  if (lstat(path.c_str(), &st) != 0 || listen(fd, SOMAXCONN) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return made;
  }
  made.fd = fd;
  made.path = path;
  made.device = st.st_dev;
  made.inode = st.st_ino;
  return made;
}

void close_listening(ListeningSocket &socket) {
  if (socket.fd < 0) return;
  struct stat st {};
  // Only the very file made: a later server may have taken the name.
  if (lstat(socket.path.c_str(), &st) == 0 && st.st_dev == socket.device &&
      st.st_ino == socket.inode) {
    unlink(socket.path.c_str());
  }
  close(socket.fd);
  // Makes a second call return at once.
  socket.fd = -1;
}

int connect_unix(const std::string &path, int timeout_ms) {
  sockaddr_un address{};
  if (!address_of(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The send time-out bounds the wait for room in a full backlog; the
  // receive time-out then bounds every read that waits.
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  // 2500 ms becomes 2 s and 500000 us. A limit of 0 means no time-out to the kernel, so the calls
  // then wait as long as it takes.
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !set_receive_timeout(fd, timeout_ms)) {
    // A connect that runs out of time reports EAGAIN or EINPROGRESS; callers see ETIMEDOUT
    // instead.
    const int reason = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    close(fd);
    errno = reason;
    return -1;
  }
  return fd;
}

bool set_receive_timeout(int fd, int timeout_ms) {
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

int accept_unix(int listening_fd) {
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is asked
  // for here.
  return accept4(listening_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

ssize_t read_some(int fd, void *buf, std::size_t size) {
  for (;;) {
    // On a blocking socket this waits, up to the limit given to set_receive_timeout; read_now
    // returns EAGAIN instead of waiting.
    const ssize_t got = recv(fd, buf, size, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t read_now(int fd, void *buf, std::size_t size) {
  for (;;) {
    const ssize_t got = recv(fd, buf, size, MSG_DONTWAIT);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t write_gathered(int fd, const iovec *buffers, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec *>(buffers);
  message.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    // May take only part of the buffers, so the caller has to go on from the count returned. A
    // closed peer shows as EPIPE, not as a signal.
    const ssize_t put = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0 || errno != EINTR) return put;
  }
}

int wait_ready(int fd, bool for_writing, int timeout_ms) {
  pollfd item{fd, static_cast<short>(POLLIN | (for_writing ? POLLOUT : 0)), 0};
  for (;;) {
    const int rc = poll(&item, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    // A hang-up or error counts as ready to read, so that the caller's next read meets it. A
    // time-out has already returned 0 above, and a failed poll -1.
    return ((item.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? kReadyToRead : 0) |
           ((item.revents & POLLOUT) != 0 ? kReadyToWrite : 0);
  }
}

}  // namespace varstore::platform
