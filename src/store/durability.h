// How far the journal has brought the store's changes to disk, for a writer
// that must not be answered before its change is there.
//
// The journal thread writes in groups: it begins a group (begin_group),
// drains what writers recorded until then, appends it and syncs the file
// (group_done).  A waiter asks for the first group that begins after its
// call, which therefore holds its change, and is woken when that group is on
// disk, when the journal fails to write it or when the journal stops.
#ifndef VARSTORE_STORE_DURABILITY_H
#define VARSTORE_STORE_DURABILITY_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

class Durability {
 public:
  // Writer's side.  True once every change made before the call is on disk;
  // false at once when the journal is off, not asked to hold replies, or
  // cannot write (a full disk), and when it stops meanwhile.
  bool wait_for_changes_so_far();
  // True while replies to remote writes wait for their record.
  bool replies_wait() const;

  // Journal's side.
  void start(bool replies_wait);
  void stop();
  // Waits up to ms for the next group to be due; returns early when a
  // writer waits or stop() was called.
  void wait_for_group(int ms);
  // Asks for a group at once (the journal's own business, not a writer's).
  void poke();
  uint64_t begin_group();
  // ok: the group is on disk; else the journal is failing until a group
  // succeeds again.
  void group_done(uint64_t group, bool ok);

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::condition_variable group_wanted_;
  bool running_ = false;
  bool replies_wait_ = false;
  bool failing_ = false;
  uint64_t wanted_ = 0;  // the latest group a waiter waits for
  uint64_t begun_ = 0;
  uint64_t synced_ = 0;
};

#endif
