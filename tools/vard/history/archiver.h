// vard's archive of every change: the database FILE.history beside the
// variable file (archive_database.h), fed by the change stream
// (archive_feed.h) and written by a thread of its own in batches, one
// transaction each, with retention applied as it goes; its answers come
// from archive_query.h.
//
// It never slows a writer of the store: the stream hands changes over in
// process and the feed's queue is bounded.  When the disk takes no more
// (full, or failing), the archive stops writing, says so in the log and in
// its figures, keeps the latest value of each variable waiting and tries
// again every few seconds; vard goes on serving.  A database found damaged,
// at the start or while writing, is kept aside and a new one begun.
#ifndef VARSTORE_VARD_HISTORY_ARCHIVER_H
#define VARSTORE_VARD_HISTORY_ARCHIVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_database.h"
#include "archive_feed.h"
#include "archive_query.h"
#include "history_options.h"

namespace varstore::vard::history {

// The archive's file for a variable file.
std::string archive_path(const std::string &variable_file);

class Archiver {
 public:
  // Opens (or makes) the archive and starts archiving; nullptr with *error
  // when the archive cannot be opened at all or the stream is not there.
  // Call once the store runs and the in-process stream is bound.
  static std::unique_ptr<Archiver> start(const HistoryOptions &options,
                                         const std::string &variable_file, std::string *error);
  // Writes what is waiting and stops.  Call after var_deinit (the stream
  // has said "stopped"), or before it after store_stopping().
  ~Archiver();
  Archiver(const Archiver &) = delete;
  Archiver &operator=(const Archiver &) = delete;

  // Before var_deinit: no call of the stream's entries from here on.
  void store_stopping();

  ArchiveQueries &queries() { return *queries_; }
  // The figures that history_status answers, in order.
  std::vector<std::pair<std::string, std::string>> figures() const;
  // Waits until every sample handed over so far is written (for tests and
  // the stop); false after `timeout`.
  bool drain(std::chrono::milliseconds timeout);

 private:
  Archiver(const HistoryOptions &options, std::unique_ptr<ArchiveDatabase> database);
  void run();
  void write_batch(std::vector<Sample> &&batch);
  void prune_if_due(bool now);
  void replace_damaged(int code);
  std::string rules_text() const;

  HistoryOptions options_;
  std::string path_;
  std::unique_ptr<ArchiveDatabase> database_;  // the writer thread's
  std::unique_ptr<ArchiveQueries> queries_;
  ArchiveFeed feed_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex figures_lock_;  // guards what follows
  std::string state_ = "archiving";
  std::string error_;
  std::string damaged_copy_;
  std::uint64_t batches_ = 0, written_ = 0, conflated_ = 0, removed_ = 0, failures_ = 0;
  std::uint64_t samples_ = 0;
  std::int64_t bytes_ = 0;
  double last_batch_ = 0;
  bool behind_ = false;
  bool busy_ = false;  // a batch is being written

  std::chrono::steady_clock::time_point next_prune_{};
  std::chrono::steady_clock::time_point retry_at_{};
  bool failing_ = false;
};

}  // namespace varstore::vard::history

#endif
