// Whether a trace file's name may be followed when it is a symbolic link,
// and whether the file found there may be written.
//
// Another user who can write the folder could plant a link there to a file
// of ours (or to a name we would create) and have the trace appended to it,
// plant a file of their own to read the trace (it holds values) from it, or
// plant a FIFO that keeps the open waiting.  The rules are the ones the
// kernel applies for protected_symlinks and protected_regular: a link, or
// an existing file, is used when it is ours or the folder's owner's, or
// when nobody but the folder's owner can write the folder; and only a
// regular file is ever written.
#ifndef VARSTORE_TRACE_LINK_RULE_H
#define VARSTORE_TRACE_LINK_RULE_H

#include <sys/stat.h>

#include <string>

namespace varstore::trace {

// Empty when `path` is no link or a link that may be followed; else why not.
std::string link_refusal(const std::string &path);

// Empty when the file at `path`, whose status is `file` (from fstat after
// the open, or stat before it), may be written as the trace; else why not.
std::string file_refusal(const std::string &path, const struct stat &file);

}  // namespace varstore::trace

#endif
