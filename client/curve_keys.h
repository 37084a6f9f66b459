// CURVE keys of a client, given as z85 text or read from files.
#ifndef VARSTORE_CLIENT_CURVE_KEYS_H
#define VARSTORE_CLIENT_CURVE_KEYS_H

#include <string>

#include "connection.h"

namespace varstore::client {

// Takes the server's public key and the client's secret key from the
// options (text or file), derives the client's public key and checks that
// each is a valid z85 key.  Without a server key, CURVE stays off.  Without
// a client key, a fresh pair is made.  VAR_OK or VARC_ERR_KEY with a reason
// that never holds key material.
int curve_settings(const char *server_key, const char *server_key_file, const char *client_key,
                   const char *client_key_file, CurveSettings &settings, std::string &error);

// The one key of a key file: the first line that is neither blank nor a
// '#' comment, with blanks around it removed.  False with a reason.
bool read_key_file(const std::string &path, std::string &key, std::string &error);

}  // namespace varstore::client

#endif
