// The command-line flags of vard's local endpoint, and the options they
// make once vard starts.
#ifndef VARSTORE_VARD_LOCAL_FLAGS_H
#define VARSTORE_VARD_LOCAL_FLAGS_H

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "local_options.h"

namespace varstore::vard::local {

struct LocalFlags {
  std::optional<std::string> endpoint;  // unix://PATH or "off"
  std::vector<std::string> allow_users;
  std::vector<std::string> allow_groups;
  std::vector<std::string> view_users;  // who may have the shared view besides vard's own user
  std::vector<std::string> view_groups;
  std::string view = "on";
  int loops = kDefaultLoops;
};

// Adds --local-endpoint, --local-allow-user, --local-allow-group and
// --local-threads, and the shared view's --view, --view-allow-user and
// --view-allow-group.
void add_local_flags(CLI::App &app, LocalFlags &flags);

// The endpoint by the rule of common/endpoint_rule.h (the flag, which vard
// puts into VARSTORE_LOCAL_ENDPOINT, else `local` beside an ipc endpoint),
// the users and groups let in, and the limits that the ZeroMQ server reads
// (capped by the descriptor limit).  False with *error for a name that is no
// user or group, or a limit out of bounds.  options->path stays "" when no
// local endpoint is served; with `curve` (the ZeroMQ endpoints let in only
// the keys listed) that is so unless the endpoint is given.
bool resolve_local_options(const LocalFlags &flags, long descriptor_limit, bool curve,
                           LocalOptions *options, std::string *error);

}  // namespace varstore::vard::local

#endif
