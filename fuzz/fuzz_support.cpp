/*
 * Gives the fuzz targets file access and a way to stop the run. The work folder is made lazily on
 * the first work_dir() call and its path is kept in a process-wide pointer for the exit handler.
 * Setup and write errors go through fail(), which does not return, so callers need no error paths.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "companion/modules.h"

namespace fuzz {
namespace {

std::string make_work_dir() {
  std::string base = "/dev/shm";
  // Creating entries in a folder takes both write and search permission.
  if (access(base.c_str(), W_OK | X_OK) != 0) {
    const char *tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  }
  std::string pattern = base + "/varstore-fuzz-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a work folder under %s", base.c_str());
  return pattern;
}

std::string *work_dir_path = nullptr;

void remove_work_dir() {
  if (work_dir_path == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(*work_dir_path, ignored);
}

void write_all(int fd, const void *data, size_t size, const std::string &path) {
  const char *p = static_cast<const char *>(data);
  // write may accept fewer bytes than asked: if 4096 of 10000 go out, the next pass sends the
  // remaining 5904.
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) fail("cannot write %s", path.c_str());
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

const std::string &work_dir() {
  if (work_dir_path == nullptr) {
    // Never deleted, so the path is still valid when the exit handler reads it. An abort skips
    // that handler, so the folder stays after fail().
    work_dir_path = new std::string(make_work_dir());
    std::atexit(remove_work_dir);
  }
  return *work_dir_path;
}

void write_file(const std::string &path, const void *data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot open %s", path.c_str());
  write_all(fd, data, size, path);
  ::close(fd);
}

void replace_file(const std::string &path, const void *data, size_t size) {
  // The temporary file shares the target's folder, which lets rename swap it in as a single step.
  std::string temporary = path + ".new";
  write_file(temporary, data, size);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot rename %s", path.c_str());
}

std::string read_file(const std::string &path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file reads like an empty one; file_exists tells them apart.
  if (fd < 0) return content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void fail(const char *format, ...) {
  std::fprintf(stderr, "fuzz check failed: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

std::string printable(const std::string &bytes) {
  std::string out;
  // Unsigned, so that byte 0xff prints as \xff rather than as a sign-extended negative number.
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two hex digits and the NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void require_no_companion_modules() {
  const ModuleHandles &handles = module_handles();
  // A handle of -1 means not bound; one other value among the three stops the run.
  if (handles.settings != -1 || handles.trace != -1 || handles.rpc != -1) {
    fail(
        "the library bound a companion module (settings %d, trace %d, rpc %d); run the fuzzer "
        "without LD_LIBRARY_PATH pointing at the modules",
        handles.settings, handles.trace, handles.rpc);
  }
}

}  // namespace fuzz
