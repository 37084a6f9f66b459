// The alarms' files beside the variable file FILE: FILE.alarms holds every
// definition, each alarm's state and its recent history; FILE.alarms.journal
// the lines since (docs/alarms.md gives both formats).  The variable file's
// own format stays as it is.
//
// load() reads both at the start and refuses a file that is damaged, from a
// newer vard, or planted as a link, with the reason; a journal's torn last
// line (a kill in the middle of an append) is left out.  start() then writes
// the file anew (atomically: a kill leaves the old one or the new one) with
// everything it holds and begins a fresh journal, so that a file that
// cannot be written stops the start rather than the first acknowledgement.
//
// A thread appends the lines handed to keep() and keep_state() (the latter
// conflated per alarm while they wait), syncs them in groups every 10 ms and
// rewrites the file when the journal has grown (a compaction) and at the
// stop.  flush() waits until everything handed before it is on disk.
#ifndef VARSTORE_VARD_ALARM_FILES_H
#define VARSTORE_VARD_ALARM_FILES_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_book.h"
#include "platform/append_file.h"

namespace varstore::vard::alarms {

inline constexpr char kAlarmFileSuffix[] = ".alarms";
inline constexpr char kAlarmJournalSuffix[] = ".alarms.journal";
inline constexpr int kAlarmFileVersion = 1;

class AlarmFiles final : public AlarmJournal {
 public:
  // variable_file: the variable file's path as the system sees it.
  explicit AlarmFiles(std::string variable_file);
  ~AlarmFiles() override;  // writes what waits, then stops the thread

  const std::string &file() const { return file_; }
  const std::string &journal() const { return journal_; }

  // Reads the files into the book; false with the reason.
  bool load(AlarmBook &book, std::string &error);
  // Writes the file anew, begins the journal and starts the thread.
  bool start(std::string &error);
  void stop();

  void keep(std::string line) override;
  void keep_state(const std::string &name, std::string line) override;
  bool flush(std::string &error) override;

  // For tests and bench: rewrites the file once the journal is this large.
  void set_compaction_bytes(std::int64_t bytes) { compaction_bytes_ = bytes; }

 private:
  struct Kept {
    std::string definition;
    std::string state;
    std::deque<std::string> history;
  };

  void run();
  bool write_lines(const std::vector<std::string> &lines, std::string &error);
  void mirror(const std::string &line);
  bool compact(std::string &error);
  std::string file_bytes(std::uint32_t journal_id) const;
  bool apply(const std::string &line, std::map<std::string, Kept> &into, std::string &error);

  std::string file_;
  std::string journal_;
  varstore::platform::AppendFile out_;
  std::uint32_t journal_id_ = 0;
  std::int64_t compaction_bytes_ = 4 << 20;
  std::map<std::string, Kept> kept_;  // what the file gets at a compaction

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::vector<std::string> waiting_;
  std::map<std::string, std::size_t> waiting_state_;  // name -> place in waiting_
  std::uint64_t handed_ = 0;                          // lines handed over
  std::uint64_t written_ = 0;                         // lines on disk
  std::uint64_t failed_at_ = 0;
  std::string failure_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varstore::vard::alarms

#endif
