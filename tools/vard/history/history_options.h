// What vard's archive is told by its flags (history_flags.h).
#ifndef VARSTORE_VARD_HISTORY_OPTIONS_H
#define VARSTORE_VARD_HISTORY_OPTIONS_H

#include <vector>

#include "archive_database.h"
#include "record_rules.h"

namespace varstore::vard::history {

inline constexpr std::size_t kDefaultQueue = 262144;

struct HistoryOptions {
  bool on = true;
  std::vector<RecordRule> rules;
  Retention retention;
  // Samples waiting for the disk beyond which the archiver keeps only the
  // latest value of each variable (and counts the rest as skipped).
  std::size_t queue_limit = kDefaultQueue;
};

}  // namespace varstore::vard::history

#endif
