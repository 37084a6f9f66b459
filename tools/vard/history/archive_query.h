// The archive's answers: the value of a variable at a time, and a range of
// it raw or cut into buckets.  Each call takes a read-only connection of its
// own from a small pool (WAL lets readers run beside the writer), so any
// thread may ask at any time; a call made while the archive is being made
// anew after damage answers from whichever file is there.
//
// Times are nanoseconds since the epoch here; the procedures turn them into
// seconds.  Buckets narrower than the finest summary tier are made from the
// samples and start at `from`; wider ones are made from the coarsest tier
// whose step fits, are a whole number of steps wide, and start at a multiple
// of their width (counted from the epoch), so the first and the last may
// reach past the range by less than one bucket.
#ifndef VARSTORE_VARD_HISTORY_ARCHIVE_QUERY_H
#define VARSTORE_VARD_HISTORY_ARCHIVE_QUERY_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varstore::vard::history {

// The most points one answer holds (raw samples or buckets).
inline constexpr int kMaxPoints = 10000;

struct Point {
  std::int64_t time_ns = 0;           // the sample's time, or the bucket's start
  std::int32_t samples = 0;           // values archived in it
  std::int32_t skipped = 0;           // values that conflation or a rule left out before them
  double min = 0, max = 0, mean = 0;  // NaN when none of them is a number
  std::string last;                   // the last value's text
};

struct RangeAnswer {
  int result = 0;            // VAR_OK, VAR_ERR_NOT_FOUND (name never archived), VAR_ERR_RPC
  int type = 0;              // the type of the variable's last archived value
  std::int64_t next_ns = 0;  // a raw answer cut at its limit: ask again from here; else 0
  std::vector<Point> points;
};

struct AtAnswer {
  int result = 0;  // VAR_OK, VAR_ERR_NOT_FOUND (no value at or before the time), VAR_ERR_RPC
  std::int64_t time_ns = 0;
  int type = 0;
  std::string value;
};

class ArchiveQueries {
 public:
  explicit ArchiveQueries(std::string path);
  ~ArchiveQueries();
  ArchiveQueries(const ArchiveQueries &) = delete;
  ArchiveQueries &operator=(const ArchiveQueries &) = delete;

  AtAnswer at(const std::string &name, std::int64_t time_ns);
  // points 0: raw, at most `limit` samples (1 to kMaxPoints); else that many
  // buckets (1 to kMaxPoints) over [from, to].
  RangeAnswer range(const std::string &name, std::int64_t from_ns, std::int64_t to_ns, int points,
                    int limit);
  // Forgets the idle connections (after the file was replaced).
  void reset();

 private:
  struct Connection;
  std::unique_ptr<Connection> take();
  // A connection and the archive's number of the name; nullptr with
  // *result when the name was never archived or the archive cannot be read.
  std::unique_ptr<Connection> series(const std::string &name, std::int64_t *vid, int *result);
  void give_back(std::unique_ptr<Connection> connection);

  std::string path_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by lock_
  std::uint64_t generation_ = 0;                   // guarded by lock_
};

}  // namespace varstore::vard::history

#endif
