// The token that every write through the web face must carry.
#ifndef VARSTORE_HTTP_WRITE_TOKEN_H
#define VARSTORE_HTTP_WRITE_TOKEN_H

#include <optional>
#include <string>
#include <string_view>

namespace varstore::vard::http {

// A fresh token: 32 random bytes from the kernel as 64 hex digits.
std::optional<std::string> make_token(std::string *error);

// Reads a token from a regular file (no link) that only its owner may read
// (mode 0600 or stricter): one line of 16 to 128 characters of
// [A-Za-z0-9_-].
std::optional<std::string> read_token_file(const std::string &path, std::string *error);

// Stores the token in a new file of mode 0600 renamed over `path`.  A file
// already at `path` is replaced only when it is vard's own regular file
// (another user's file, a link, a FIFO are refused with the reason, which
// names the token, "write token" or "read token", and the flag that gives
// one from a file instead).
bool store_token_file(const std::string &path, const std::string &token, const char *what,
                      const char *flag, std::string *error);

// Compares in time that depends only on the lengths, so that a caller cannot
// find the token a character at a time.
bool tokens_equal(std::string_view given, std::string_view expected);

}  // namespace varstore::vard::http

#endif
