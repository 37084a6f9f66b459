/* A full disk for one folder, where none can be mounted.
 *
 * Linked into a program (its definitions then come before the C library's)
 * or loaded with LD_PRELOAD, it makes write(), fwrite(), fsync() and
 * fdatasync() on files inside the folder FAULTS_ENOSPC_DIR fail with ENOSPC
 * as a full file system does, as long as the control file
 * FAULTS_ENOSPC_CONTROL says so:
 *
 *   no control file       the disk has room
 *   "N"                   N more bytes fit (across all such files), then
 *                         every write fails; a write that does not fit
 *                         whole writes what fits
 *   "fsync"               writes go through, every fsync and fdatasync fails
 *
 * The control file is read again whenever it changes, so that a test can
 * fill and empty the disk of another process.  Files outside the folder and
 * processes without FAULTS_ENOSPC_DIR are never touched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The build hides symbols by default; these must be seen to take the place of
 * the C library's. */
#define INTERPOSED __attribute__((visibility("default")))

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);
typedef int (*sync_fn)(int);

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static struct stat control_seen;
static int control_present = 0;
static int fsync_fails = 0;
static long long bytes_left = -1; /* -1: no limit */
static int write_refused = 0;     /* a write did not fit since the control file changed */

static write_fn real_write;
static fwrite_fn real_fwrite;
static sync_fn real_fsync;
static sync_fn real_fdatasync;

/* The next definition of a function, looked up once. */
static void *next_symbol(void *slot, const char *name) {
  void *fn = __atomic_load_n((void **)slot, __ATOMIC_ACQUIRE);
  if (fn == NULL) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n((void **)slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

/* Whether fd is a file inside FAULTS_ENOSPC_DIR. */
static int affected(int fd) {
  const char *dir = getenv("FAULTS_ENOSPC_DIR");
  if (dir == NULL || dir[0] != '/' || fd < 0) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '/') --len;
  return strncmp(target, dir, len) == 0 && target[len] == '/';
}

/* Reads the control file when it changed; state_lock held. */
static void refresh(void) {
  const char *control = getenv("FAULTS_ENOSPC_CONTROL");
  struct stat st;
  if (control == NULL || stat(control, &st) != 0) {
    control_present = 0;
    fsync_fails = 0;
    bytes_left = -1;
    write_refused = 0;
    return;
  }
  if (control_present && st.st_ino == control_seen.st_ino &&
      st.st_mtim.tv_sec == control_seen.st_mtim.tv_sec &&
      st.st_mtim.tv_nsec == control_seen.st_mtim.tv_nsec && st.st_size == control_seen.st_size) {
    return;
  }
  control_present = 1;
  control_seen = st;
  char text[64] = {0};
  int fd = open(control, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, text, sizeof text - 1);
    if (n < 0) n = 0;
    text[n] = '\0';
    close(fd);
  }
  write_refused = 0;
  fsync_fails = strncmp(text, "fsync", 5) == 0;
  bytes_left = fsync_fails ? -1 : atoll(text);
}

/* How many of `want` bytes may be written now: 0 when the disk is full. */
static size_t take_room(size_t want) {
  pthread_mutex_lock(&state_lock);
  refresh();
  size_t room = want;
  if (bytes_left >= 0) {
    if ((unsigned long long)bytes_left < want) {
      room = (size_t)bytes_left;
      write_refused = 1;
    }
    bytes_left -= (long long)room;
  }
  pthread_mutex_unlock(&state_lock);
  return room;
}

static int sync_refused(void) {
  pthread_mutex_lock(&state_lock);
  refresh();
  int refused = fsync_fails || write_refused;
  pthread_mutex_unlock(&state_lock);
  return refused;
}

INTERPOSED ssize_t write(int fd, const void *buf, size_t count) {
  write_fn real = (write_fn)next_symbol(&real_write, "write");
  if (count == 0 || !affected(fd)) return real(fd, buf, count);
  size_t room = take_room(count);
  if (room == 0) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, room);
}

INTERPOSED size_t fwrite(const void *ptr, size_t size, size_t n, FILE *stream) {
  fwrite_fn real = (fwrite_fn)next_symbol(&real_fwrite, "fwrite");
  if (size == 0 || n == 0 || !affected(fileno(stream))) {
    return real(ptr, size, n, stream);
  }
  size_t room = take_room(size * n) / size;
  if (room < n) {
    size_t written = room > 0 ? real(ptr, size, room, stream) : 0;
    errno = ENOSPC;
    return written;
  }
  return real(ptr, size, n, stream);
}

INTERPOSED int fsync(int fd) {
  sync_fn real = (sync_fn)next_symbol(&real_fsync, "fsync");
  if (affected(fd) && sync_refused()) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd);
}

INTERPOSED int fdatasync(int fd) {
  sync_fn real = (sync_fn)next_symbol(&real_fdatasync, "fdatasync");
  if (affected(fd) && sync_refused()) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd);
}
