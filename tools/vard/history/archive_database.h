// The archive's database as its one writer sees it: opening (or making) the
// file beside the variable file, refusing a damaged one and keeping it
// aside, writing a batch of samples in one transaction, and retention.
//
// The file is opened never through a link and is a regular file of vard's
// own user with mode 0600 (its -wal and -shm get the same mode from SQLite).
// A file that is not a sound database of this format is renamed to
// FILE.damaged-YYYYmmddTHHMMSS (with its -wal) and a new one is made.
// Not thread-safe: one thread writes (queries use connections of their own,
// see archive_query.h).
#ifndef VARSTORE_VARD_HISTORY_ARCHIVE_DATABASE_H
#define VARSTORE_VARD_HISTORY_ARCHIVE_DATABASE_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive_sample.h"
#include "sqlite_statement.h"

namespace varstore::vard::history {

struct Retention {
  double max_age_seconds = 0;  // 0: kept whatever their age
  std::int64_t max_bytes = 0;  // 0: no bound on the size
};

class ArchiveDatabase {
 public:
  struct Opened {
    std::unique_ptr<ArchiveDatabase> database;  // null: none (error says why)
    std::string kept_aside;                     // where a damaged file was moved, else ""
    std::string damage;                         // what was wrong with it
    std::string error;
  };
  static Opened open(const std::string &path);
  ~ArchiveDatabase();
  ArchiveDatabase(const ArchiveDatabase &) = delete;
  ArchiveDatabase &operator=(const ArchiveDatabase &) = delete;

  // Writes the batch in one transaction, each variable's times kept strictly
  // increasing; snapshot entries equal to the last value archived are left
  // out.  SQLITE_OK, or the code that stopped it (nothing of the batch is
  // then written).  *written receives the samples stored.
  int write(const std::vector<Sample> &batch, std::uint64_t *written);
  // Removes what retention no longer keeps; SQLITE_OK or the code that
  // stopped it.  *removed receives the samples removed.
  int prune(const Retention &retention, std::int64_t now_ns, std::uint64_t *removed);
  // Bytes of the database that hold data (pages in use).
  std::int64_t used_bytes();
  // Bytes of the file on disk, its -wal included.
  std::int64_t file_bytes() const;
  std::uint64_t samples() const { return samples_; }
  const std::string &path() const { return path_; }
  std::string failure(int code) const { return failure_text(db_, code); }

 private:
  struct Series {
    std::int64_t vid = 0;
    std::int64_t last_t = 0;  // 0: none archived
    int last_type = -1;
    // Of the last value's text: enough to tell a snapshot entry that
    // repeats it, without holding every variable's text twice.
    std::size_t last_hash = 0;
  };
  struct Summary {
    std::int64_t n = 0, nn = 0, skipped = 0, last_t = 0;
    double mn = 0, mx = 0, sm = 0;
    int last_type = 0;
    const std::string *last_v = nullptr;  // in the batch being written
  };
  struct SummaryKey {
    std::int64_t tier, vid, slot;
    bool operator==(const SummaryKey &o) const {
      return tier == o.tier && vid == o.vid && slot == o.slot;
    }
  };
  struct SummaryKeyHash {
    std::size_t operator()(const SummaryKey &k) const {
      return std::hash<std::int64_t>()(k.vid * 1000003 + k.slot * 31 + k.tier);
    }
  };

  ArchiveDatabase(sqlite3 *db, std::string path);
  int prepare();
  int series_of(const std::string &name, Series **out);
  int write_locked(const std::vector<Sample> &batch, std::uint64_t *written);
  int delete_before(std::int64_t cutoff_ns, std::uint64_t *removed);
  int count_samples();

  sqlite3 *db_;
  std::string path_;
  Statement find_series_, add_series_, last_sample_, insert_sample_, merge_summary_;
  std::unordered_map<std::string, Series> series_;
  std::uint64_t samples_ = 0;  // samples in the archive
};

}  // namespace varstore::vard::history

#endif
