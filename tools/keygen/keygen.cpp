// varstore-rpc-keygen SECRET_FILE
//
// Makes a CURVE key pair: writes the secret key (z85) into SECRET_FILE, which
// must not exist yet and is made with mode 0600, writes the public key (z85)
// into SECRET_FILE.pub beside it (mode 0644, also new) and prints the public
// key on standard output.  Used for the server and for each client alike.
#include <fcntl.h>
#include <unistd.h>
#include <zmq.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes `line` into a new file of that mode; false with the reason.
bool write_new_file(const std::string &path, const char *line, std::size_t size, mode_t mode,
                    std::string &error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write(fd, line, size) == static_cast<ssize_t>(size);
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    error = "cannot write " + path;
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string secret_file;
  CLI::App app(
      "varstore-rpc-keygen: makes a CURVE key pair for a varstore server or client.\n"
      "Writes the secret key into SECRET_FILE (made with mode 0600; it must not exist),\n"
      "the public key into SECRET_FILE.pub beside it, and prints the public key.",
      "varstore-rpc-keygen");
  app.set_version_flag("--version", std::string("varstore-rpc-keygen 1.0.0"));
  app.add_option("SECRET_FILE", secret_file, "File for the secret key (z85)")->required();
  app.footer(
      "Example:\n"
      "  varstore-rpc-keygen server.key    # server.key, server.key.pub\n"
      "Give vard --curve-secret server.key; list each client's .pub line in the file of\n"
      "--curve-clients.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "varstore-rpc-keygen: %s (see varstore-rpc-keygen --help)\n", e.what());
    return 2;
  }

  char public_key[41];
  char secret_key[41];
  if (zmq_curve_keypair(public_key, secret_key) != 0) {
    std::fprintf(stderr, "varstore-rpc-keygen: cannot make a key pair: %s\n",
                 zmq_strerror(zmq_errno()));
    return 1;
  }
  char line[42];
  std::memcpy(line, secret_key, 40);
  line[40] = '\n';
  std::string error;
  const bool secret_written = write_new_file(secret_file, line, 41, 0600, error);
  std::memset(secret_key, 0, sizeof(secret_key));
  std::memset(line, 0, sizeof(line));
  if (!secret_written) {
    std::fprintf(stderr, "varstore-rpc-keygen: %s\n", error.c_str());
    return 1;
  }
  const std::string public_line = std::string(public_key) + "\n";
  if (!write_new_file(secret_file + ".pub", public_line.data(), public_line.size(), 0644, error)) {
    // Without its public half the pair is of no use: leave nothing behind.
    unlink(secret_file.c_str());
    std::fprintf(stderr, "varstore-rpc-keygen: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s", public_line.c_str());
  return 0;
}
