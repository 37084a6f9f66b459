// The archive's layout on disk, shared by the writer and the queries: its
// tables, the summary tiers and how a value lies in a row.
//
//   series(vid, name)                  one row per variable name archived
//   samples(vid, t, type, value, num, skipped)
//                                      every value kept, t in ns since the
//                                      epoch, strictly increasing per vid
//   summaries(tier, vid, slot, n, nn, mn, mx, sm, skipped, last_t,
//             last_type, last_v)       per tier step and variable: the
//                                      values of slot [slot*step, +step)
//
// The key of samples is (vid, t) and the tables keep their rows in key order
// (WITHOUT ROWID), so a range of one variable is one contiguous read.  A
// value is kept as the library's own text (value) and, for an integer or a
// real, also as a number (num) that min, max and mean are made of.
#ifndef VARSTORE_VARD_HISTORY_ARCHIVE_LAYOUT_H
#define VARSTORE_VARD_HISTORY_ARCHIVE_LAYOUT_H

#include <array>
#include <cstdint>

namespace varstore::vard::history {

// The format written in archive_meta: an archive of another format is
// refused and kept aside like a damaged one.
inline constexpr std::int64_t kArchiveFormat = 1;

inline constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS archive_meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS series(vid INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS samples(vid INTEGER NOT NULL, t INTEGER NOT NULL,"
    " type INTEGER NOT NULL, value TEXT NOT NULL, num REAL, skipped INTEGER NOT NULL,"
    " PRIMARY KEY(vid, t)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS summaries(tier INTEGER NOT NULL, vid INTEGER NOT NULL,"
    " slot INTEGER NOT NULL, n INTEGER NOT NULL, nn INTEGER NOT NULL, mn REAL, mx REAL,"
    " sm REAL, skipped INTEGER NOT NULL, last_t INTEGER NOT NULL, last_type INTEGER NOT NULL,"
    " last_v TEXT NOT NULL, PRIMARY KEY(tier, vid, slot)) WITHOUT ROWID;";

// The summary tiers' steps in seconds, finest first.  A query cut into
// buckets at least as wide as a step reads that tier instead of the samples.
inline constexpr std::array<std::int64_t, 3> kTierSeconds = {10, 60, 3600};

inline constexpr std::int64_t kNanosPerSecond = 1000000000;

}  // namespace varstore::vard::history

#endif
