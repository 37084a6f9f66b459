/*
 * Loads the server's CURVE secret key and the list of client keys from two text files.
 * read_curve_keys takes each file through the same path: read_key_file checks and reads it whole,
 * for_each_key_line splits it into trimmed lines, and decode_key turns each line into a binary
 * key. The first failure stops the load with false and a message in error, and keys may then be
 * partly filled. Text and decoded forms of the secret are overwritten by wipe once they are done
 * with.
 */
#include "curve_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace varstore::rpc {

namespace {

constexpr std::size_t kZ85KeyLength = 40;
constexpr off_t kMaxKeyFileSize = 1 << 20;

// Reads a whole regular file whose mode has none of the bits in `forbidden`.
bool read_key_file(const std::string &path, mode_t forbidden, const char *forbidden_text,
                   std::string &content, std::string &error) {
  // The checks below use fstat on this descriptor rather than the path, so they apply to the very
  // file that is read, even if the path is replaced meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    error = "cannot inspect " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    ok = false;
  } else if ((st.st_mode & forbidden) != 0) {
    error = path + " is refused: " + forbidden_text;
    ok = false;
  } else if (st.st_size > kMaxKeyFileSize) {
    error = path + " is too large for a key file";
    ok = false;
  }
  if (ok) {
    content.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // One read may return fewer bytes than asked, so this goes on until the size seen by fstat is
    // reached. Bytes appended after that are not read, and a file that shrank is cut to what
    // arrived.
    while (done < content.size()) {
      const ssize_t got = read(fd, content.data() + done, content.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    content.resize(done);
  }
  close(fd);
  return ok;
}

// Dropping '\r' as well lets files with CRLF line ends work.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool decode_key(std::string_view z85, CurveKey &key) {
  if (z85.size() != kZ85KeyLength) return false;
  // zmq_z85_decode wants a NUL-terminated string and a view has no terminator, hence this copy.
  // Every 5 characters give 4 bytes, so 40 characters fill 32 bytes of key.
  char text[kZ85KeyLength + 1];
  std::memcpy(text, z85.data(), kZ85KeyLength);
  text[kZ85KeyLength] = '\0';
  const bool ok = zmq_z85_decode(key.data(), text) != nullptr;
  wipe(text, sizeof(text));
  return ok;
}

// Calls `take(line, number)` for each line that is neither blank nor a comment.
template <typename Take>
bool for_each_key_line(std::string_view content, Take take) {
  int number = 0;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = trim(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    ++number;
    // '#' is also the z85 digit 84, but no key can begin with it: 84 * 85^4 is 4384852500, more
    // than 32 bits hold.
    if (line.empty() || line.front() == '#') continue;
    if (!take(line, number)) return false;
  }
  return true;
}

}  // namespace

CurveKeys::~CurveKeys() {
  wipe(server_secret.data(), server_secret.size());
}

void wipe(void *data, std::size_t size) {
  // Writes through a volatile pointer may not be optimized away, as a plain memset of memory about
  // to be freed could be.
  volatile auto *bytes = static_cast<volatile unsigned char *>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

bool read_curve_keys(const std::string &secret_file, const std::string &clients_file,
                     CurveKeys &keys, std::string &error) {
  std::string secret_text;
  // Mode 0600 passes and 0640 is refused. The clients' file below may be readable by others, so
  // there 0644 passes and 0664 is refused.
  if (!read_key_file(secret_file, S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH,
                     "group or others may read or write it (use mode 0600)", secret_text, error)) {
    return false;
  }
  int secrets = 0;
  bool secret_ok = for_each_key_line(secret_text, [&](std::string_view line, int number) {
    // Counted before decoding, so a second key line is refused whether or not it is valid.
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
  // Wiped before either result is looked at, so that the failing paths below leave no text of the
  // secret behind.
  wipe(secret_text.data(), secret_text.size());
  if (secret_ok && secrets == 0) {
    error = secret_file + " holds no key";
    secret_ok = false;
  }
  if (!secret_ok) return false;

  std::string clients_text;
  if (!read_key_file(clients_file, S_IWGRP | S_IWOTH, "group or others may write it", clients_text,
                     error)) {
    return false;
  }
  // Clients from an earlier load are replaced, not added to.
  keys.clients.clear();
  const bool clients_ok = for_each_key_line(clients_text, [&](std::string_view line, int number) {
    CurveKey key{};
    if (!decode_key(line, key)) {
      error = clients_file + " line " + std::to_string(number) + ": not a z85 key of 40 characters";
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
