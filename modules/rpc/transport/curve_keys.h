// The CURVE keys of the server: its secret key and the client public keys
// that it lets in, each read from a file.  Key material is never put into an
// error message.
#ifndef VARSTORE_RPC_CURVE_KEYS_H
#define VARSTORE_RPC_CURVE_KEYS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace varstore::rpc {

using CurveKey = std::array<std::uint8_t, 32>;

struct CurveKeys {
  CurveKey server_secret{};
  std::vector<CurveKey> clients;

  CurveKeys() = default;
  CurveKeys(const CurveKeys &) = delete;
  CurveKeys &operator=(const CurveKeys &) = delete;
  CurveKeys(CurveKeys &&) = default;
  CurveKeys &operator=(CurveKeys &&) = default;
  ~CurveKeys();
};

// The secret file holds one z85 key (40 characters); group and others may
// neither read nor write it.  The clients file holds one z85 public key per
// line, blank lines and lines starting with '#' aside; group and others may
// not write it.  False with a one-line reason when a file is refused.
bool read_curve_keys(const std::string &secret_file, const std::string &clients_file,
                     CurveKeys &keys, std::string &error);

}  // namespace varstore::rpc

#endif
