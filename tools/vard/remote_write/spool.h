// The queue of sealed remote-write requests, in the order they go out, kept
// on disk so that a receiver that is away, or a restart of vard, loses none.
//
// The spool is a folder of its own beside the variable file (mode 0700,
// never a link, of vard's own user) holding segment files (0600) of records:
// each request's body exactly as it is sent, with its sample count, oldest
// time and a checksum, and two flags written in place: attempted (a send of
// it began) and done (the receiver took or refused it).  A start reads the
// records not done, in order, and appends to a fresh segment; a damaged
// record ends what is read of its segment (said in the log).  Writes go to
// the system at once, without a sync: a crash of vard loses nothing, one of
// the machine may lose its last seconds.
//
// Bounded: when a request would take the segments over their bound, the
// oldest segments go first (their requests counted as dropped and said in
// the log), so that the spool keeps the newest samples.  While the disk
// takes no write (full, an I/O error, or a bound of 0) requests wait in
// memory instead, up to a bound of their own beyond which the oldest of them
// are dropped; those are lost at a stop.  Thread-safe.
#ifndef VARSTORE_REMOTE_WRITE_SPOOL_H
#define VARSTORE_REMOTE_WRITE_SPOOL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "sample_batch.h"

namespace varstore::vard::remote_write {

struct SpoolFigures {
  uint64_t waiting_requests = 0;
  uint64_t waiting_samples = 0;
  int64_t disk_bytes = 0;    // of the segment files
  int64_t memory_bytes = 0;  // of the requests held in memory
  int64_t oldest_ms = 0;     // of the oldest waiting sample (0: none waits)
  uint64_t dropped_samples = 0;
  uint64_t damaged_bytes = 0;  // of segments a start could not read
  bool disk_failing = false;
};

class Spool {
 public:
  using Log = std::function<void(bool error, const std::string &line)>;

  struct Head {
    uint64_t ticket = 0;
    std::string body;
    uint32_t samples = 0;
    int64_t oldest_ms = 0;
    bool attempted = false;  // a send of it began before (maybe in an earlier run)
  };

  // disk_bytes 0: no segments at all, requests wait in memory only.
  Spool(std::string folder, int64_t disk_bytes, int64_t memory_bytes, Log log);
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  // Makes or checks the folder and reads what an earlier run left; false with
  // *error for a folder that must not be used (a link, another user's, open
  // to others, not a folder).
  bool open(std::string *error);

  // Queues a request (never refused: the oldest go when there is no room).
  void append(SealedBatch &&batch);
  // The oldest request not done, waiting at most `most` for one; false when
  // none came or wake_all was called.
  bool wait_head(Head *out, std::chrono::milliseconds most);
  void wake_all();
  void mark_attempted(uint64_t ticket);
  // The request is no longer to be sent (taken or refused by the receiver).
  // A request dropped meanwhile is no matter.
  void done(uint64_t ticket);

  SpoolFigures figures() const;

 private:
  struct Segment {
    uint64_t number = 0;
    int fd = -1;
    int64_t size = 0;
    uint64_t live = 0;     // records not done
    bool earlier = false;  // left by an earlier run: read, never appended to
  };
  struct Entry {
    uint64_t ticket = 0;
    uint64_t segment = 0;  // number; 0: held in memory
    int64_t offset = 0;
    uint32_t length = 0;  // of the body
    uint32_t samples = 0;
    int64_t oldest_ms = 0;
    bool attempted = false;
    std::string body;  // when held in memory
  };

  void read_segment(uint64_t number);
  bool write_record(Entry &entry, const std::string &body);
  bool roll_segment();
  void drop_oldest_segment();
  void drop_memory_entry();
  void set_flags(const Entry &entry, uint32_t flags);
  Segment *segment_of(uint64_t number);
  void retire_segments();
  void note(bool error, const std::string &line);

  const std::string folder_;
  const int64_t disk_bound_;
  const int64_t memory_bound_;
  const int64_t segment_bytes_;
  Log log_;

  mutable std::mutex lock_;  // guards what follows
  std::condition_variable ready_;
  int folder_fd_ = -1;
  std::deque<Segment> segments_;
  std::deque<Entry> entries_;
  uint64_t next_ticket_ = 1;
  uint64_t next_segment_ = 1;
  int64_t disk_total_ = 0;
  int64_t memory_total_ = 0;
  uint64_t waiting_samples_ = 0;
  uint64_t dropped_samples_ = 0;
  uint64_t damaged_bytes_ = 0;
  bool disk_failing_ = false;
  uint64_t woken_ = 0;
};

}  // namespace varstore::vard::remote_write

#endif
