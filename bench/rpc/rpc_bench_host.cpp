// rpc_bench_host VAR VALUE: a host of the library for the remote-call
// benchmark.  Starts the library, creates the variable, prints "ready" and
// serves until SIGINT or SIGTERM; then stops the library.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "varstore/varstore.h"

int main(int argc, char **argv) {
  if (argc != 3 || std::strlen(argv[1]) >= VAR_NAME_SIZE || std::strlen(argv[2]) >= VAR_TEXT_SIZE) {
    std::fprintf(stderr, "usage: %s VAR VALUE\n", argv[0]);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (int rc = var_init(); rc != VAR_OK) {
    std::fprintf(stderr, "%s: var_init: %d\n", argv[0], rc);
    return 1;
  }
  var_info info{};
  std::strcpy(info.name, argv[1]);
  std::strcpy(info.desc, "benchmark variable");
  std::strcpy(info.initval, argv[2]);
  if (int rc = create_var(&info); rc != VAR_OK) {
    std::fprintf(stderr, "%s: create_var: %d\n", argv[0], rc);
    var_deinit();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  var_deinit();
  return 0;
}
