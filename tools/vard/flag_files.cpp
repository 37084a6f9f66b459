/*
 * Tries the files one group at a time and stops at the first failure, whose reason is left in
 * error. The CURVE files get an open and a type test here; the others go to their own modules'
 * checks.
 */
#include "flag_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/http_flags.h"

namespace varstore::vard {

bool check_readable_file(const std::string &path, const char *what, std::string &error) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang vard here; with it the open
  // returns and the type test refuses the FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  const bool opened = fd >= 0 && fstat(fd, &st) == 0;
  // Saved before close, which may overwrite errno.
  const int reason = errno;
  if (fd >= 0) close(fd);
  if (!opened) {
    error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(reason);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = std::string(what) + " " + path + " is not a regular file";
    return false;
  }
  return true;
}

bool check_flag_files(const Options &options, std::string &error) {
  const std::string secret = options.curve_secret_file.value_or("");
  const std::string clients = options.curve_clients_file.value_or("");
  // The modules that need them check their content and mode when they start.
  if (!secret.empty() && !check_readable_file(secret, "CURVE secret key file", error)) return false;
  if (!clients.empty() && !check_readable_file(clients, "CURVE clients file", error)) return false;
  if (!http::check_http_files(options.http, &error)) return false;
#if VARD_WITH_NATS
  if (!nats::check_nats_files(options.nats, &error)) return false;
#endif
#if VARD_WITH_REMOTE_WRITE
  if (!remote_write::check_remote_write_files(options.remote_write, &error)) return false;
#endif
  return true;
}

}  // namespace varstore::vard
