// vard: hosts libvarstore and serves its variables to other processes.
#include "daemon.hpp"
#include "options.hpp"

int main(int argc, char **argv) {
  int exit_code = 0;
  const auto options = vard::parse_options(argc, argv, &exit_code);
  if (!options) return exit_code;
  vard::apply_environment(*options);
  return vard::run_daemon(*options);
}
