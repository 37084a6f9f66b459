// The files that vard's flags name, read once before anything starts: a
// key, certificate, token or password file that cannot be used ends vard
// before it serves or writes anything, rather than when the part that
// needs it starts.
#ifndef VARSTORE_VARD_FLAG_FILES_H
#define VARSTORE_VARD_FLAG_FILES_H

#include <string>

#include "options.h"

namespace varstore::vard {

// False with the file and what is wrong with it.
bool check_flag_files(const Options &options, std::string &error);

// A regular file this process can open for reading; false with "cannot read
// <what> <path>: <reason>" or "<what> <path> is not a regular file".
bool check_readable_file(const std::string &path, const char *what, std::string &error);

}  // namespace varstore::vard

#endif
