// varstore-rpc-keygen SECRET_FILE
//
// Makes a CURVE key pair: writes the secret key (z85) into SECRET_FILE, which
// must not exist yet and is made with mode 0600, and prints the public key
// (z85) on standard output.  Used for the server and for each client alike.
#include <fcntl.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s SECRET_FILE\n", argv[0]);
    return 2;
  }
  char public_key[41];
  char secret_key[41];
  if (zmq_curve_keypair(public_key, secret_key) != 0) {
    std::fprintf(stderr, "%s: cannot make a key pair: %s\n", argv[0], zmq_strerror(zmq_errno()));
    return 1;
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot make %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  char line[42];
  std::memcpy(line, secret_key, 40);
  line[40] = '\n';
  const bool written = write(fd, line, 41) == 41;
  const bool closed = close(fd) == 0;
  std::memset(secret_key, 0, sizeof(secret_key));
  std::memset(line, 0, sizeof(line));
  if (!written || !closed) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    unlink(argv[1]);
    return 1;
  }
  std::printf("%s\n", public_key);
  return 0;
}
