/*
 * Loads the server's CURVE secret and the list of client public keys from two text files into one
 * CurveKeys. The secret is read first, and the clients file is opened only once exactly one secret
 * has decoded. Both files pass through the same line scan and decode_key, and the first failure
 * ends the read with its reason in error.
 */
#include "transport/curve_keys.h"

#include <sys/stat.h>
#include <zmq.h>

#include <cstring>
#include <string_view>

#include "common/key_text.h"
#include "platform/key_file.h"

namespace varstore::rpc {

namespace {

constexpr std::size_t kMaxKeyFileSize = 1 << 20;

// The length check comes first because it bounds the copy into text and the output: 40 characters
// decode to 40 * 4 / 5 = 32 bytes, the size of a CurveKey.
bool decode_key(std::string_view z85, CurveKey &key) {
  if (z85.size() != common::kZ85KeyLength) return false;
  // zmq_z85_decode expects a terminated string, which a view into a line is not.
  char text[common::kZ85KeyLength + 1];
  std::memcpy(text, z85.data(), common::kZ85KeyLength);
  text[common::kZ85KeyLength] = '\0';
  const bool ok = zmq_z85_decode(key.data(), text) != nullptr;
  varstore::platform::wipe(text, sizeof(text));
  return ok;
}

}  // namespace

CurveKeys::~CurveKeys() {
  varstore::platform::wipe(server_secret.data(), server_secret.size());
}

bool read_curve_keys(const std::string &secret_file, const std::string &clients_file,
                     CurveKeys &keys, std::string &error) {
  std::string secret_text;
  const varstore::platform::KeyFileRules secret_rules{
      S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, "group or others may read or write it (use mode 0600)",
      kMaxKeyFileSize, true};
  if (!varstore::platform::read_key_file(secret_file, secret_rules, secret_text, error)) {
    return false;
  }
  int secrets = 0;
  bool secret_ok = common::for_each_key_line(secret_text, [&](std::string_view line, int number) {
    // The second key line stops the scan, when server_secret already holds the first; callers must
    // not use keys after false.
    if (++secrets > 1) {
      error = secret_file + " holds more than one key";
      return false;
    }
    if (!decode_key(line, keys.server_secret)) {
      error = secret_file + " line " + std::to_string(number) + ": not a z85 key of 40 characters";
      return false;
    }
    return true;
  });
  // Wiped ahead of the returns below, so a refused key's text is cleared too.
  varstore::platform::wipe(secret_text.data(), secret_text.size());
  // Testing secret_ok first keeps the reason set inside the scan.
  if (secret_ok && secrets == 0) {
    error = secret_file + " holds no key";
    secret_ok = false;
  }
  if (!secret_ok) return false;

  std::string clients_text;
  const varstore::platform::KeyFileRules clients_rules{
      S_IWGRP | S_IWOTH, "group or others may write it", kMaxKeyFileSize, true};
  if (!varstore::platform::read_key_file(clients_file, clients_rules, clients_text, error)) {
    return false;
  }
  // Replaces any earlier list, and lets the empty check below judge this file alone.
  keys.clients.clear();
  const bool clients_ok =
      common::for_each_key_line(clients_text, [&](std::string_view line, int number) {
        CurveKey key{};
        if (!decode_key(line, key)) {
          error =
              clients_file + " line " + std::to_string(number) + ": not a z85 key of 40 characters";
          return false;
        }
        keys.clients.push_back(key);
        return true;
      });
  if (!clients_ok) return false;
  if (keys.clients.empty()) {
    error = clients_file + " lists no client key";
    return false;
  }
  return true;
}

}  // namespace varstore::rpc
