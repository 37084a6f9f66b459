// vard: hosts libvarstore and serves its variables to other processes.
#include "daemon.h"
#include "options.h"

int main(int argc, char **argv) {
  int exit_code = 0;
  const auto options = varstore::vard::parse_options(argc, argv, &exit_code);
  if (!options) return exit_code;
  varstore::vard::apply_environment(*options);
  return varstore::vard::run_daemon(*options);
}
