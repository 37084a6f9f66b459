// Reading files that hold key material, and wiping key material from
// memory.  A key file is read whole, only when it is of a bounded size and a
// kind and mode that the caller accepts; error texts name the file and
// the reason, never its content.
#ifndef VARSTORE_PLATFORM_KEY_FILE_H
#define VARSTORE_PLATFORM_KEY_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace varstore::platform {

struct KeyFileRules {
  // Mode bits the file must not have (0: any mode), and the reason said
  // when it has one, e.g. "group or others may write it".
  mode_t forbidden_mode = 0;
  const char *forbidden_reason = "";
  // A larger file is refused.
  std::size_t max_size = 64 * 1024;
  // Whether a pipe or other file that is not regular is refused (a server
  // reads its keys from files it can check; a client may take a key from a
  // pipe, such as a shell's process substitution).
  bool regular_only = true;
};

// The file's whole content in `content`, or false with a one-line reason.
// Whatever was read of a refused file is wiped.
bool read_key_file(const std::string &path, const KeyFileRules &rules, std::string &content,
                   std::string &error);

// A reason of read_key_file with the file called by what it is for, e.g.
// "the TLS certificate file /x (--http-cert)": "cannot open the TLS
// certificate file /x (--http-cert): No such file or directory".
std::string key_file_error_naming(const std::string &error, const std::string &path,
                                  const std::string &called);

// The first line of a credentials file (a trailing CR dropped): a regular
// file of at most 4 KiB that group and others cannot read (mode 0600).
// false with a reason naming the file as `called` (see key_file_error_naming),
// also when that line is empty: "<called> holds <missing> on its first line".
bool read_secret_line(const std::string &path, const std::string &called,
                      const std::string &missing, std::string &secret, std::string &error);

// Overwrites key material in a way the compiler keeps (no dead-store
// elimination).
void wipe(void *data, std::size_t size);
void wipe(std::string &text);

}  // namespace varstore::platform

#endif
