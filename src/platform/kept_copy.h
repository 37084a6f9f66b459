// Copies of a damaged file, kept before anything replaces it: a variable
// file that vard takes with --force, a journal whose records were damaged.
//
// The copy is PATH.LABEL-YYYYmmddTHHMMSS-RANDOM (local time, sixteen hex
// digits nobody can guess ahead, so that no link can wait under the name):
// a new file of mode 0600 made where no file or link is (never through a
// link, never over a file that is there), holes kept as holes, flushed to
// disk.  The original is opened without following a link and must be a
// regular file.
#ifndef VARSTORE_PLATFORM_KEPT_COPY_H
#define VARSTORE_PLATFORM_KEPT_COPY_H

#include <string>

namespace varstore::platform {

// Returns the copy's name, or "" with the reason in *error (nothing is left
// behind then).
std::string keep_copy(const std::string &path, const char *label, std::string *error);

}  // namespace varstore::platform

#endif
