// The web face's TLS certificate and key, read from PEM files.  The key file
// must be a regular file that others cannot read; the key is read once,
// through the descriptor that was checked, and wiped from memory when the
// material is dropped.  Nothing of the key is ever put into a message.
#ifndef VARSTORE_HTTP_TLS_FILES_H
#define VARSTORE_HTTP_TLS_FILES_H

#include <optional>
#include <string>

namespace varstore::vard::http {

struct TlsMaterial {
  TlsMaterial() = default;
  TlsMaterial(const TlsMaterial &) = default;
  TlsMaterial &operator=(const TlsMaterial &) = default;
  ~TlsMaterial();  // wipes the key

  std::string cert_chain;  // PEM: the certificate, then any intermediates
  std::string key;         // PEM, not encrypted
};

// nullopt with *error (naming the file and the reason) when a file cannot be
// read, is not a regular file, is larger than 1 MiB, or the key file is open
// to others.
std::optional<TlsMaterial> read_tls_files(const std::string &cert_file, const std::string &key_file,
                                          std::string *error);

}  // namespace varstore::vard::http

#endif
