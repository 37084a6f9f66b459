// The command-line flags of vard's archive: --history, --history-rule,
// --history-max-age and --history-max-size.
#ifndef VARSTORE_VARD_HISTORY_FLAGS_H
#define VARSTORE_VARD_HISTORY_FLAGS_H

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "history_options.h"

namespace varstore::vard::history {

// The defaults: kept 30 days, at most 1 GiB.
inline constexpr double kDefaultMaxAgeSeconds = 30.0 * 86400;
inline constexpr std::int64_t kDefaultMaxMiB = 1024;

void add_history_flags(CLI::App &app, HistoryOptions &options);

}  // namespace varstore::vard::history

#endif
