// One value on its way into the archive, as the change stream gave it.
#ifndef VARSTORE_VARD_HISTORY_ARCHIVE_SAMPLE_H
#define VARSTORE_VARD_HISTORY_ARCHIVE_SAMPLE_H

#include <cstdint>
#include <string>

namespace varstore::vard::history {

struct Sample {
  std::string name;
  int type = 0;       // VAR_TYPE_*
  std::string value;  // the library's own text of the value
  std::int64_t time_ns = 0;
  std::uint32_t skipped = 0;  // values of this variable left out before this one
  // A snapshot entry: the variable's state when the archiver subscribed,
  // archived only when it differs from the archive's last value (after a
  // restart, say, or a value loaded from the variable file).
  bool current = false;
  // When a snapshot entry reached the archiver: the time it stands at when
  // its own time is no later than the archive's last (a value the start
  // loaded keeps the time of a write before the stop, or none at all).
  std::int64_t taken_ns = 0;
};

}  // namespace varstore::vard::history

#endif
