// vard's --remote-write flags: the remote-write sink's part of the command
// line.
#ifndef VARSTORE_REMOTE_WRITE_FLAGS_H
#define VARSTORE_REMOTE_WRITE_FLAGS_H

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "remote_write_options.h"

namespace varstore::vard::remote_write {

struct RemoteWriteFlags {
  std::optional<std::string> url;   // --remote-write URL: the sink runs when given
  std::vector<std::string> labels;  // NAME=VALUE
  double spool_mib = 256;
  RemoteWriteOptions sink;
};

void add_remote_write_flags(CLI::App &app, RemoteWriteFlags &flags);

// Fills the parts that depend on other flags (the URL, the labels, the
// spool's bound); false with *error when the flags do not fit together.
bool finish_remote_write_flags(RemoteWriteFlags &flags, std::string *error);

// Reads every file the finished flags name (the credentials, the CA
// certificates); false with *error naming the file and what is wrong.
bool check_remote_write_files(const RemoteWriteFlags &flags, std::string *error);

}  // namespace varstore::vard::remote_write

#endif
