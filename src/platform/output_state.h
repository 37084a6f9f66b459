// Whether a program's output still has a reader, for tools that stay quiet
// for long (a watch on a store that does not change): they would learn of a
// reader gone only at their next write.
#ifndef VARSTORE_PLATFORM_OUTPUT_STATE_H
#define VARSTORE_PLATFORM_OUTPUT_STATE_H

namespace varstore::platform {

// True when fd is a pipe or socket whose reading end is closed (poll says
// POLLERR or POLLHUP); false for terminals, files and open pipes.  Does not
// wait.
bool output_closed(int fd);

// Ends the process as a write to a closed pipe would: by SIGPIPE, with its
// default action.
[[noreturn]] void end_as_broken_pipe();

}  // namespace varstore::platform

#endif
