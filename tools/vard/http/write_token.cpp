/*
 * Makes, reads, stores and compares the secret that a write carries. A token from make_token or
 * read_token_file can go through store_token_file and be read back, since the newline added on
 * storing is stripped on reading. Failures come back as nullopt or false with the reason in
 * *error, which is left alone on success.
 */
#include "write_token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/checked_open.h"
#include "platform/random_text.h"

namespace varstore::vard::http {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMinTokenSize = 16;
constexpr std::size_t kMaxTokenSize = 128;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> make_token(std::string *error) {
  // The 64 hex digits fit the length and alphabet that read_token_file demands. An empty string
  // means failure, and errno is read at once for the reason.
  std::string token = varstore::platform::random_hex(kTokenBytes);
  if (token.empty()) {
    *error = std::string("no random bytes for the write token: ") + std::strerror(errno);
    return std::nullopt;
  }
  return token;
}

std::optional<std::string> read_token_file(const std::string &path, std::string *error) {
  struct stat st {};
  const int fd =
      varstore::platform::open_for_reading(path, varstore::platform::Links::kRefuse, &st);
  if (fd < 0) {
    *error = "cannot open token file " + path + ": " + varstore::platform::open_failure_text(errno);
    return std::nullopt;
  }
  // Any permission bit for group or others refuses the file: 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & 077) != 0) {
    close(fd);
    *error = "token file " + path + " must be a regular file that only its owner can read (0600)";
    return std::nullopt;
  }
  // Two bytes beyond the longest token leave room for "\r\n" after 128 characters. They also let a
  // run of 129 or more characters be seen as too long, where a smaller buffer would cut it to a
  // valid token.
  char buf[kMaxTokenSize + 2] = {};
  const ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  // A failed read (n is -1) gives an empty token, which the size check below refuses.
  std::string token(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  bool valid = token.size() >= kMinTokenSize && token.size() <= kMaxTokenSize;
  // Once false, valid stays false. A newline or space inside the text fails here, so a second line
  // is refused.
  for (char c : token) valid = valid && token_char(c);
  if (!valid) {
    *error = "token file " + path + " must hold one line of 16 to 128 characters of [A-Za-z0-9_-]";
    return std::nullopt;
  }
  return token;
}

// The token is written as given, with no check of its length or characters.
bool store_token_file(const std::string &path, const std::string &token, const char *what,
                      const char *flag, std::string *error) {
  // Another user who can write the folder may have put a file here first,
  // to read the token from it: only vard's own file is replaced.
  if (const std::string refusal = varstore::platform::replacement_refusal(path); !refusal.empty()) {
    *error = std::string("not writing the ") + what + " into " + path + ": " + refusal +
             " (remove it, or give " + flag + ")";
    return false;
  }
  // A new file of vard's own, whole, renamed over the name.
  if (const int failure = varstore::platform::replace_file(path, token + "\n", 0600)) {
    *error = "cannot write token file " + path + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  // Every byte of the expected token is looked at whatever the given one is.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of a shorter token a zero stands in, so no byte outside it is read. The length
    // difference has already set diff to 1, and the OR below can never clear it.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

}  // namespace varstore::vard::http
