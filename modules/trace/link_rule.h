// Whether a trace file's name may be followed when it is a symbolic link.
//
// Another user who can write the folder could plant a link there to a file
// of ours (or to a name we would create) and have the trace appended to it.
// The rule is the one the kernel applies for protected_symlinks: a link is
// followed when it is ours or the folder's owner's, or when nobody but the
// folder's owner can write the folder.
#ifndef VARSTORE_TRACE_LINK_RULE_H
#define VARSTORE_TRACE_LINK_RULE_H

#include <string>

namespace varstore::trace {

// Empty when `path` is no link or a link that may be followed; else why not.
std::string link_refusal(const std::string &path);

}  // namespace varstore::trace

#endif
