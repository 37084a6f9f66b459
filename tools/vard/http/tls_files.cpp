/*
 * Reads the certificate and then the private key through one size-limited reader that is stricter
 * for the key, and returns both together or nothing, with the first failure's message in *error.
 */
#include "tls_files.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include "platform/key_file.h"

namespace varstore::vard::http {

namespace {

constexpr std::size_t kMaxFile = 1024 * 1024;

// Reads `path` whole; `private_key` also refuses a file others may open.
bool read_file(const std::string &path, bool private_key, std::string *out, std::string *error) {
  const std::string called =
      std::string(private_key ? "the TLS key file " : "the TLS certificate file ") + path +
      (private_key ? " (--http-key)" : " (--http-cert)");
  varstore::platform::KeyFileRules rules;
  rules.max_size = kMaxFile;
  if (private_key) {
    // Mode 0640 has no bit in S_IRWXO while 0604 has one, so access for the group is not forbidden
    // here.
    rules.forbidden_mode = S_IRWXO;
    rules.forbidden_reason =
        "it is open to others, and a private key must not be readable by others (chmod o-rwx)";
  }
  std::string reason;
  if (!varstore::platform::read_key_file(path, rules, *out, reason)) {
    *error = varstore::platform::key_file_error_naming(reason, path, called);
    return false;
  }
  if (out->empty()) {
    *error = called + " is empty";
    return false;
  }
  return true;
}

}  // namespace

TlsMaterial::~TlsMaterial() {
  // OPENSSL_cleanse is used because a plain overwrite of memory about to be freed may be optimized
  // away.
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

std::optional<TlsMaterial> read_tls_files(const std::string &cert_file, const std::string &key_file,
                                          std::string *error) {
  TlsMaterial material;
  if (!read_file(cert_file, false, &material.cert_chain, error) ||
      !read_file(key_file, true, &material.key, error)) {
    return std::nullopt;
  }
  return material;
}

}  // namespace varstore::vard::http
