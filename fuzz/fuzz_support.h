// What the fuzz targets share: a private work folder on a memory file system
// when there is one, whole-file reads and writes, and a check that stops the
// run with a message (libFuzzer keeps the input that made it stop).
#ifndef VARSTORE_FUZZ_SUPPORT_H
#define VARSTORE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A folder of this process's own, made on first use (under /dev/shm when it
// is writable, so that the fsync of every save costs nothing, else under
// TMPDIR or /tmp) and removed with its content when the process exits.
const std::string &work_dir();

void write_file(const std::string &path, const void *data, size_t size);
// Writes a new file beside `path` and renames it over `path`, so that the
// file gets a new identity (inode) as well as new content.
void replace_file(const std::string &path, const void *data, size_t size);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// Prints "fuzz check failed: <message>" and aborts.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The bytes as C-escaped text, for messages.
std::string printable(const std::string &bytes);

// Stops the run when the library has bound a companion module: these
// targets exercise the library alone (or a module compiled into them), and a
// module found through LD_LIBRARY_PATH or the system's folders would change
// what they test.
void require_no_companion_modules();

}  // namespace fuzz

// FUZZ_CHECK(condition, "format", args...): fails with the condition, the
// place and the message when the condition does not hold.
#define FUZZ_CHECK(cond, format, ...)                                                           \
  do {                                                                                          \
    if (!(cond))                                                                                \
      ::fuzz::fail("%s:%d: %s: " format, __FILE__, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#endif
