// The journal of a variable file: every change that the file keeps, in
// small checksummed records appended to <file>.journal and flushed to disk
// in groups, so that a crash loses no change older than one group interval.
//
// Threads: the journal thread drains the registry's journal log every
// interval (sooner when a writer waits for its record), appends one record
// per changed variable and syncs; a compaction thread rewrites the variable
// file when the journal has grown past its bound.  Writers never touch the
// disk.
//
// A whole-file save rotates the journal (see write_var_file): at its
// snapshot, records begin to go to <file>.journal.next, whose header names
// the current journal; once the new file is in place the journal is made
// anew from the new file's identity and the records since the snapshot, and
// .next goes.  A load applies the journal and then .next when .next
// continues it, so a crash between any two steps loses no record (records
// are states, so one applied twice does no harm).
//
// A full disk is said once; the records wait in memory and are written when
// space returns.
#ifndef VARSTORE_PERSIST_JOURNAL_H
#define VARSTORE_PERSIST_JOURNAL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/variable_file.h"
#include "persist/journal_format.h"
#include "platform/append_file.h"
#include "store/registry.h"

struct JournalOptions {
  int sync_ms = 10;             // the group interval
  bool replies_wait = false;    // remote writes wait for their record
  int64_t min_bound = 1 << 20;  // compaction past max(this, a quarter of the file)
};

// What a variable file is, for the journal's header.
struct FileIdentity {
  bool exists = false;
  uint64_t size = 0;
  uint32_t crc = 0;
};

class Journal final : public CVarManage::Attachment {
 public:
  // compact: writes the whole variable file (a save), called on the
  // compaction thread.
  Journal(CVarManage &registry, std::string journal_path, std::string file_path,
          JournalOptions options, std::function<void()> compact);
  ~Journal() override;

  // Makes the journal anew for the loaded file with the given records (what
  // the load applied) and starts recording and both threads.  False when the
  // journal cannot be written (errno); the store then runs without one.
  bool start(const FileIdentity &base, const std::string &records);

  // A save's snapshot, registry lock held: what is drained from now on goes
  // to the journal that follows the new file.
  void rotate();
  // The save is over: the new file is in place (ok, with its identity), or
  // the old one stays.  Returns once the journal follows the file.
  void finish_rotation(bool ok, const FileIdentity &file);

  // Ends the compaction thread (waiting for a compaction under way).
  void stop_compaction();
  // Writes what is pending, stops recording and ends the journal thread.
  void stop();

  const std::string &path() const { return path_; }
  std::string next_path() const { return path_ + varstore::common::kNextJournalSuffix; }

 private:
  struct Target {
    varstore::platform::AppendFile file;
    std::string unwritten;   // records that the disk refused, oldest first
    std::string since_open;  // every record appended (kept for .next only)
    bool keep_all = false;
    bool unsynced = false;  // appended bytes whose sync failed
  };

  void run();
  void compaction_loop();
  // One group: drains, appends and syncs.  Journal thread.
  void group();
  bool flush(Target &target, std::string &records, bool *wrote);
  void handle_rotation_end();
  bool open_next();
  void report_failure(const char *what, int reason);
  void report_recovery();
  uint32_t fresh_id();

  CVarManage &registry_;
  ChangeLog &log_;
  const std::string path_;
  const std::string file_path_;
  const JournalOptions options_;
  std::function<void()> compact_;

  // Journal thread.
  Target main_;
  Target next_;
  uint32_t main_id_ = 0;
  uint64_t base_size_ = 0;
  bool failing_ = false;
  // Appends and syncs that worked since the store's health last heard of
  // them: it is told with the next update, not at every append.
  uint64_t unsaid_appends_ = 0, unsaid_appended_bytes_ = 0, unsaid_syncs_ = 0;
  std::string scratch_main_, scratch_next_;
  std::vector<JournalEntry> entries_;  // one run of cells read under the value lock

  // Under the log's drain lock.
  bool rotating_ = false;

  // The end of a rotation, handed to the journal thread.
  std::mutex rotation_mutex_;
  std::condition_variable rotation_done_;
  bool rotation_end_wanted_ = false;
  bool rotation_ok_ = false;
  FileIdentity rotation_file_;

  // Compaction.
  std::mutex compaction_mutex_;
  std::condition_variable compaction_wanted_;
  bool compaction_due_ = false;
  bool compaction_stopping_ = false;

  std::atomic<bool> running_{false};
  std::thread thread_;
  std::thread compactor_;
};

#endif
