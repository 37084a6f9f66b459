// Memory shared read-only with other local processes: a memory file (memfd)
// that its maker maps writable and then seals, so that whoever is handed the
// descriptor can map it for reading only, and can neither write it, remap it
// writable, shrink nor grow it.  The descriptor travels over a unix socket
// (send_descriptors / receive_descriptors: SCM_RIGHTS).
//
// Each function returns a plain failure (an empty SealedMemory, -1 with
// errno, false) and never throws; none keeps state of its own, so any thread
// may call them.
#ifndef VARSTORE_PLATFORM_SEALED_MEMORY_H
#define VARSTORE_PLATFORM_SEALED_MEMORY_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace varstore::platform {

// A memory file and its maker's writable mapping.
struct SealedMemory {
  int fd = -1;
  char *base = nullptr;  // zeroed at first
  std::size_t size = 0;
};

// A memory file of `size` bytes (a multiple of the page size), mapped shared
// and writable here, then sealed against future writes through any other
// mapping or descriptor, shrinking, growing and further seals.  The
// mapping made first stays writable.  Empty with errno when the system
// offers no sealed memory file.
SealedMemory make_sealed_memory(const char *name, std::size_t size);
// Unmaps and closes.
void free_sealed_memory(SealedMemory &memory);

// A reader's mapping of a descriptor it was handed: read-only, of the whole
// file, whose size must be at least min_size; nullptr with errno (EINVAL
// for a file too small, EPERM for one that is not sealed as above, so that
// its maker could still change its size under the reader).
const char *map_sealed_for_reading(int fd, std::size_t min_size, std::size_t *size);
void unmap_for_reading(const char *base, std::size_t size);

// Sends bytes with descriptors attached to their first byte (at most
// kMaxPassedDescriptors) in one call, as much as the socket takes: the
// bytes sent (the descriptors went with the first) or -1 with errno (EAGAIN
// when a non-blocking socket takes nothing now).  Never raises SIGPIPE.
inline constexpr int kMaxPassedDescriptors = 32;
ssize_t send_descriptors(int socket, const void *data, std::size_t size, const int *fds, int count);
// Reads bytes like read(2) and takes the descriptors that came with them
// into fds (close-on-exec; at most max, the rest closed), *count of them:
// the bytes read, 0 at the peer's end, -1 with errno.
ssize_t receive_descriptors(int socket, void *data, std::size_t size, int *fds, int max,
                            int *count);

}  // namespace varstore::platform

#endif
