/* Another user who can write the folder, acting at the worst moment.
 *
 * Loaded with LD_PRELOAD, it lets each rename() that puts a file at
 * FAULTS_SWAP_PATH go through, then moves that file on to
 * FAULTS_SWAP_PATH.made and leaves a symbolic link to FAULTS_SWAP_VICTIM at
 * its name: what a loop of symlink and rename in the folder does when it
 * wins the race.  A program that then opens the path again lands in the
 * victim; one that kept its descriptor writes on into .made.  Processes
 * without FAULTS_SWAP_PATH are never touched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define INTERPOSED __attribute__((visibility("default")))

typedef int (*rename_fn)(const char *, const char *);

INTERPOSED int rename(const char *from, const char *to) {
  static rename_fn real_rename;
  rename_fn next = __atomic_load_n(&real_rename, __ATOMIC_ACQUIRE);
  if (next == NULL) {
    next = (rename_fn)dlsym(RTLD_NEXT, "rename");
    __atomic_store_n(&real_rename, next, __ATOMIC_RELEASE);
  }
  const int result = next(from, to);
  const char *watched = getenv("FAULTS_SWAP_PATH");
  const char *victim = getenv("FAULTS_SWAP_VICTIM");
  if (result != 0 || watched == NULL || victim == NULL || strcmp(to, watched) != 0) return result;
  const int saved = errno;
  char made[4096];
  if (snprintf(made, sizeof made, "%s.made", watched) < (int)sizeof made &&
      next(watched, made) == 0) {
    if (symlink(victim, watched) != 0) perror("swap shim: symlink");
  }
  errno = saved;
  return result;
}
