// vard's --nats flags: the fleet bridge's part of the command line.
#ifndef VARSTORE_NATS_NATS_FLAGS_H
#define VARSTORE_NATS_NATS_FLAGS_H

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "bridge_options.h"

namespace varstore::vard::nats {

struct NatsFlags {
  std::optional<std::string> servers;  // --nats URL[,URL...]: the bridge runs when given
  BridgeOptions bridge;
};

void add_nats_flags(CLI::App &app, NatsFlags &flags);

// Fills the parts that depend on other flags (servers, default host);
// false with *error when the flags do not fit together.
bool finish_nats_flags(NatsFlags &flags, std::string *error);

// Reads every file the finished flags name (credentials, password, TLS);
// false with *error naming the file and what is wrong.
bool check_nats_files(const NatsFlags &flags, std::string *error);

}  // namespace varstore::vard::nats

#endif
