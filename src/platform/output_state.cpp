#include "output_state.h"

#include <poll.h>

#include <csignal>
#include <cstdlib>

namespace varstore::platform {

bool output_closed(int fd) {
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

void end_as_broken_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  std::_Exit(141);  // SIGPIPE blocked: the status a shell shows for it
}

}  // namespace varstore::platform
