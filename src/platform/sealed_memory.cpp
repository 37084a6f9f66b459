/*
 * Makes, seals, maps and passes on memory files. The maker keeps a writable mapping and hands its
 * descriptor over a unix socket as ancillary data; the receiver maps it only after finding the
 * same set of seals that the maker applied. Failures come back as return values, with errno kept
 * across the clean-up calls.
 */
#include "platform/sealed_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010  // Linux 5.1; older headers lack the name
#endif

namespace varstore::platform {

namespace {

// Used both to seal and to check, so a seal added here is also demanded of each descriptor a
// reader maps. F_SEAL_SEAL fixes the set itself.
constexpr int kSeals = F_SEAL_FUTURE_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

}  // namespace

SealedMemory make_sealed_memory(const char *name, std::size_t size) {
  SealedMemory memory;
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return memory;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // munmap and close may change errno, and the caller needs the cause of the first failure.
    const int saved = errno;
    close(fd);
    errno = saved;
    return memory;
  }
  // The writable mapping comes before the seal: the seal refuses every
  // later one, and this one stays.
  void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED || fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    const int saved = errno;
    if (mapped != MAP_FAILED) munmap(mapped, size);
    close(fd);
    errno = saved;
    return memory;
  }
  memory.fd = fd;
  memory.base = static_cast<char *>(mapped);
  memory.size = size;
  return memory;
}

void free_sealed_memory(SealedMemory &memory) {
  if (memory.base != nullptr) munmap(memory.base, memory.size);
  if (memory.fd >= 0) close(memory.fd);
  // Back to fd -1 and a null base, so a second call does nothing.
  memory = SealedMemory{};
}

const char *map_sealed_for_reading(int fd, std::size_t min_size, std::size_t *size) {
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) return nullptr;
  // All four seals must be present, not just some. With the size fixed, the length read by fstat
  // below stays true for as long as the mapping lives.
  if ((seals & kSeals) != kSeals) {
    errno = EPERM;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < min_size) {
    errno = EINVAL;
    return nullptr;
  }
  const auto bytes = static_cast<std::size_t>(st.st_size);
  // Shared, so the reader sees what the maker writes later through its own mapping.
  void *mapped = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  *size = bytes;
  return static_cast<const char *>(mapped);
}

void unmap_for_reading(const char *base, std::size_t size) {
  if (base != nullptr) munmap(const_cast<char *>(base), size);
}

ssize_t send_descriptors(int socket, const void *data, std::size_t size, const int *fds,
                         int count) {
  // A stream socket carries descriptors only along with at least one byte of data, hence the
  // refusal of size 0.
  if (count < 0 || count > kMaxPassedDescriptors || size == 0) {
    errno = EINVAL;
    return -1;
  }
  iovec buffer{const_cast<void *>(data), size};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
  if (count > 0) {
    const std::size_t bytes = sizeof(int) * static_cast<std::size_t>(count);
    std::memset(control, 0, sizeof control);
    message.msg_control = control;
    // CMSG_SPACE counts the padding after the data and CMSG_LEN does not. On 64-bit Linux three
    // descriptors are 12 bytes: cmsg_len is 28, msg_controllen 32.
    message.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(bytes);
    std::memcpy(CMSG_DATA(header), fds, bytes);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

ssize_t receive_descriptors(int socket, void *data, std::size_t size, int *fds, int max,
                            int *count) {
  *count = 0;
  iovec buffer{data, size};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return got;
  for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The reverse of CMSG_LEN: a cmsg_len of 28 less the 16 of the header leaves 12 bytes, three
    // descriptors.
    const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (*count < max) {
        // From here the caller owns the descriptor and has to close it.
        fds[(*count)++] = fd;
      } else {
        close(fd);  // more than asked for: none may leak
      }
    }
  }
  return got;
}

}  // namespace varstore::platform
