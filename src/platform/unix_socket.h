// Unix stream sockets of the local endpoint: the listening socket of a server,
// a client's connection, the kernel's word on who is at the other end, and
// reads and gathered writes that never block.
//
// The listening socket lives in a folder of this user that nobody else may
// write to, so that no other user can put a socket of their own in its place;
// a socket file left by a server that died is replaced, one that a live
// server answers on is refused.
#ifndef VARSTORE_PLATFORM_UNIX_SOCKET_H
#define VARSTORE_PLATFORM_UNIX_SOCKET_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace varstore::platform {

// Who holds the other end of a connected unix socket, as the kernel saw it
// when the connection was made.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, where the kernel tells them
};

std::optional<PeerCredentials> peer_credentials(int fd);

// True when a server may take path: nothing is there, or a socket file that
// no server answers on (*stale: left by one that died).  False with the
// reason for a live server ("another server already listens there"), a file
// of another kind, or a path too long for a socket.
bool socket_path_free(const std::string &path, bool *stale, std::string &error);

// A listening socket and the file it made.
struct ListeningSocket {
  int fd = -1;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Binds and listens on path (non-blocking, close-on-exec); fd -1 with the
// reason.  The folder is made (0700) when missing and must be this user's
// and writable by nobody else (and, unless others are let in, closed to
// them: 0700).  `open_to_others` gives the socket file mode 0666 (the server
// then decides by credentials), else 0600.
ListeningSocket listen_unix(const std::string &path, bool open_to_others, std::string &error);

// Closes the socket and removes its file, when the path still names the
// very file it made.
void close_listening(ListeningSocket &socket);

// Connects (waiting at most timeout_ms for room in the server's backlog) and
// returns a close-on-exec socket whose reads wait at most timeout_ms (then
// -1 with EAGAIN); -1 with errno (ENOENT, ECONNREFUSED, ETIMEDOUT, ...).
int connect_unix(const std::string &path, int timeout_ms);
bool set_receive_timeout(int fd, int timeout_ms);

// Accepts one connection, non-blocking and close-on-exec; -1 with errno
// (EAGAIN when none waits).
int accept_unix(int listening_fd);

// Reads into buf (on a blocking socket: waits for the first bytes): the
// bytes read, 0 at the peer's end, -1 with errno (EAGAIN when nothing came).
ssize_t read_some(int fd, void *buf, std::size_t size);
// The same without waiting, whatever the socket's mode.
ssize_t read_now(int fd, void *buf, std::size_t size);

// Writes as much of the buffers as the socket takes in one call, never
// waiting and never raising SIGPIPE: the bytes written, -1 with errno
// (EAGAIN when the socket takes none now).
ssize_t write_gathered(int fd, const iovec *buffers, int count);

// Waits until fd is readable (or, for_writing, writable) or timeout_ms
// passed: 0 on time-out, -1 with errno, else kReadyToRead | kReadyToWrite
// (the peer's end counts as readable).
inline constexpr int kReadyToRead = 1;
inline constexpr int kReadyToWrite = 2;
int wait_ready(int fd, bool for_writing, int timeout_ms);

}  // namespace varstore::platform

#endif
