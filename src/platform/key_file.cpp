/*
 * Loads small files of key material into strings and overwrites the buffers it is done with. The
 * general reader opens the file, checks kind, mode and size on the open descriptor, then reads
 * with a bound that holds even if the size reported beforehand was wrong. The credentials reader
 * builds on it with fixed strict rules, keeps just the first line, and rewords errors to use the
 * caller's name for the file.
 */
#include "platform/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/checked_open.h"

namespace varstore::platform {

void wipe(void *data, std::size_t size) {
  volatile auto *bytes = static_cast<volatile unsigned char *>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Covers size() bytes only, so it has to run before a clear() or a shrinking resize(), which would
// put the old bytes out of its reach.
void wipe(std::string &text) {
  wipe(text.data(), text.size());
}

namespace {

// Reads at most max_size + 1 bytes, so that a file larger than allowed is
// told even when it grew after fstat or has no size (a pipe).  Memory that
// held key material is wiped before it is freed.
bool read_bounded(int fd, std::size_t expected, std::size_t max_size, std::string &content,
                  int &error) {
  // The extra byte lets an unchanged file reach its end without growing the buffer: for 100 bytes
  // expected, 101 are allocated, and the next read returns 0.
  content.assign(std::min(expected, max_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) {
      // With max_size 4096 the buffer stops at 4097 bytes; filling it proves the file too large,
      // and the caller refuses it by the resulting size.
      if (done > max_size) break;
      std::string larger(std::min(content.size() * 2, max_size + 1), '\0');
      std::memcpy(larger.data(), content.data(), done);
      // Growing by hand instead of with resize() leaves the old buffer reachable for wiping before
      // the swap hands it to larger, which frees it.
      wipe(content);
      content.swap(larger);
    }
    const ssize_t got = read(fd, content.data() + done, content.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return false;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return true;
}

}  // namespace

bool read_key_file(const std::string &path, const KeyFileRules &rules, std::string &content,
                   std::string &error) {
  content.clear();
  // A regular file only is opened without waiting (a FIFO planted at the
  // name would keep open() waiting for a writer); a pipe that the rules
  // allow is opened as usual.
  const int fd =
      rules.regular_only ? open_for_reading(path) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int reason = errno;
    error = reason == kNotARegularFile || reason == EISDIR
                ? path + " is not a regular file"
                : "cannot open " + path + ": " + std::strerror(reason);
    return false;
  }
  // Inspecting the descriptor rather than the path ties the checks to the very file that is read,
  // even if the name is replaced meanwhile.
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    error = "cannot inspect " + path + ": " + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    error = path + " is not a regular file";
    ok = false;
  } else if ((st.st_mode & rules.forbidden_mode) != 0) {
    error = path + " is refused: " + rules.forbidden_reason;
    ok = false;
  } else if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > rules.max_size) {
    error = path + " is too large for a key file";
    ok = false;
  }
  if (ok) {
    // A pipe has no useful size, so 4096 is just a first guess that read_bounded can grow.
    const std::size_t expected = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 4096;
    int read_error = 0;
    if (!read_bounded(fd, expected, rules.max_size, content, read_error)) {
      error = "cannot read " + path + ": " + std::strerror(read_error);
      ok = false;
    } else if (content.size() > rules.max_size) {
      error = path + " is too large for a key file";
      ok = false;
    }
    if (!ok) {
      wipe(content);
      content.clear();
    }
  }
  close(fd);
  return ok;
}

std::string key_file_error_naming(const std::string &error, const std::string &path,
                                  const std::string &called) {
  // An empty path would match at position 0 and put the name in front without a separator, so it
  // counts as not found.
  const std::size_t at = path.empty() ? std::string::npos : error.find(path);
  if (at == std::string::npos) return called + ": " + error;
  return std::string(error).replace(at, path.size(), called);
}

bool read_secret_line(const std::string &path, const std::string &called,
                      const std::string &missing, std::string &secret, std::string &error) {
  // Any group or other bit refuses the file: 0640 & 0077 leaves 0040.
  static const KeyFileRules rules{0077, "it may be read by others: make it mode 0600", 4096, true};
  std::string content, reason;
  if (!read_key_file(path, rules, content, reason)) {
    error = key_file_error_naming(reason, path, called);
    return false;
  }
  // Without a newline find() gives npos and the whole content is the line; "abc\r\nx" gives
  // "abc\r", then "abc" below.
  secret = content.substr(0, content.find('\n'));
  wipe(content);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) {
    error = called + " holds " + missing + " on its first line";
    return false;
  }
  return true;
}

}  // namespace varstore::platform
