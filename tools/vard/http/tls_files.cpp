/*
 * Loads the certificate and then the key into strings, stopping at the first file that fails with
 * the reason in *error. Type, size and mode are taken with fstat from the open descriptor, so they
 * belong to the very file that is read, even if the path is replaced meanwhile.
 */
#include "tls_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varstore::vard::http {

namespace {

constexpr off_t kMaxFile = 1024 * 1024;

std::string mode_text(mode_t mode) {
  // The mask leaves at most four octal digits: st_mode 0100640 gives "0640".
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Reads `path` whole; `private_key` also refuses a file others may open.
bool read_file(const std::string &path, bool private_key, std::string *out, std::string *error) {
  const char *what = private_key ? "TLS key file " : "TLS certificate file ";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = what + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  // Exactly 1 MiB still passes. For the key, the next test looks only at the bits for others: mode
  // 0640 is accepted, 0644 is not.
  if (!ok || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
    *error = what + path + " must be a regular file of at most 1 MiB";
    ok = false;
  } else if (private_key && (st.st_mode & S_IRWXO) != 0) {
    *error = what + path + " is open to others (mode " + mode_text(st.st_mode) +
             "): a private key must not be readable by others (chmod o-rwx " + path + ")";
    ok = false;
  }
  if (ok) {
    out->assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return less than asked, so it is repeated; if the file shrank since fstat, the
    // string is cut to what came.
    while (got < out->size()) {
      const ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out->resize(got);
    if (got == 0) {
      *error = what + path + " is empty";
      ok = false;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

TlsMaterial::~TlsMaterial() {
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

std::optional<TlsMaterial> read_tls_files(const std::string &cert_file, const std::string &key_file,
                                          std::string *error) {
  TlsMaterial material;
  if (!read_file(cert_file, false, &material.cert_chain, error) ||
      !read_file(key_file, true, &material.key, error)) {
    return std::nullopt;
  }
  // The type has no move constructor, so this returns a copy, and the local one wipes its own key
  // as it goes.
  return material;
}

}  // namespace varstore::vard::http
