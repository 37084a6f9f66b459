/*
 * Turns key options into a complete CurveSettings. Each key comes from text or from a file, must
 * decode as z85, and may be absent; the mix of present and absent keys then decides between no
 * CURVE, a generated client pair and a derived client public key. The settings are fit for use
 * only after VAR_OK, since a failure can leave them partly filled.
 */
#include "curve_keys.h"

#include <zmq.h>

#include <cstring>

#include "common/key_text.h"
#include "platform/key_file.h"
#include "varstore/client.h"

namespace varstore::client {

namespace {

// A key file holds one key, and maybe comments: far less than this.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// The length is checked first because the buffer fits exactly one key: 40 z85 characters decode to
// 40 * 4 / 5 = 32 bytes. The bytes may be a secret, so they are wiped whatever the result.
bool valid_z85_key(const std::string &text) {
  if (text.size() != common::kZ85KeyLength) return false;
  unsigned char binary[32];
  const bool ok = zmq_z85_decode(binary, text.c_str()) != nullptr;
  varstore::platform::wipe(binary, sizeof(binary));
  return ok;
}

// The key from the text or from the file; "" when neither is given.
bool take_key(const char *text, const char *file, const char *what, std::string &key,
              std::string &error) {
  if (text != nullptr && text[0] != '\0' && file != nullptr && file[0] != '\0') {
    error = std::string("give the ") + what + " as text or as a file, not both";
    return false;
  }
  key.clear();
  if (text != nullptr && text[0] != '\0') {
    key = std::string(common::trim_key_line(text));
  } else if (file != nullptr && file[0] != '\0') {
    std::string reason;
    if (!read_key_file(file, key, reason)) {
      error = std::string("the ") + what + ": " + reason;
      return false;
    }
  } else {
    // An absent key is no error here: it stays empty, and curve_settings decides what that means.
    return true;
  }
  if (!valid_z85_key(key)) {
    error = std::string("the ") + what + " is not a z85 key of 40 characters";
    return false;
  }
  return true;
}

}  // namespace

bool read_key_file(const std::string &path, std::string &key, std::string &error) {
  // A client may take its key from a pipe (a shell's process substitution).
  const varstore::platform::KeyFileRules rules{0, "", kMaxKeyFileSize, false};
  std::string content;
  if (!varstore::platform::read_key_file(path, rules, content, error)) return false;
  bool found = false;
  common::for_each_key_line(content, [&](std::string_view line, int) {
    key = std::string(line);
    found = true;
    return false;  // the first key is the key
  });
  // The file's text held the key too, so it is wiped whether or not a key was found.
  varstore::platform::wipe(content);
  if (!found) error = path + " holds no key";
  return found;
}

int curve_settings(const char *server_key, const char *server_key_file, const char *client_key,
                   const char *client_key_file, CurveSettings &settings, std::string &error) {
  settings = CurveSettings{};
  if (!take_key(server_key, server_key_file, "server public key", settings.server_public, error) ||
      !take_key(client_key, client_key_file, "client secret key", settings.client_secret, error)) {
    return VARC_ERR_KEY;
  }
  // No server key means CURVE stays off, but a lone client key is refused rather than silently
  // ignored.
  if (settings.server_public.empty()) {
    if (!settings.client_secret.empty()) {
      error = "a client key needs the server's public key as well";
      return VARC_ERR_KEY;
    }
    return VAR_OK;
  }
  settings.enabled = true;
  char public_key[VARC_KEY_SIZE] = {};
  if (settings.client_secret.empty()) {
    char secret_key[VARC_KEY_SIZE] = {};
    if (zmq_curve_keypair(public_key, secret_key) != 0) {
      error = "cannot make a CURVE key pair (is libzmq built with CURVE?)";
      return VARC_ERR_KEY;
    }
    settings.client_secret = secret_key;
    // The settings now hold their own copy, so the one on the stack must not linger.
    varstore::platform::wipe(secret_key, sizeof(secret_key));
  } else if (zmq_curve_public(public_key, settings.client_secret.c_str()) != 0) {
    error = "cannot derive the client public key";
    return VARC_ERR_KEY;
  }
  settings.client_public = public_key;
  return VAR_OK;
}

}  // namespace varstore::client
