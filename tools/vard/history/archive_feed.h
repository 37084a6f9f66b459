// Where the archiver learns of changes: one in-process subscription of the
// change stream per record rule (record_rules.h), each with the rule's
// filter, whose records go to a queue of samples when their rule governs
// the variable.  The bytes of each message go back to the stream at once,
// so the stream never holds the archiver back nor drops it; the queue is
// bounded instead: once it holds queue_limit samples, each further value
// replaces the one of its variable waiting beyond the queue (its skipped
// count grows), so memory follows the number of variables, never the write
// rate.  Thread-safe; the stream delivers on its own thread.
#ifndef VARSTORE_VARD_HISTORY_ARCHIVE_FEED_H
#define VARSTORE_VARD_HISTORY_ARCHIVE_FEED_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive_sample.h"
#include "record_rules.h"
#include "stream_entries.h"

namespace varstore::vard::history {

class ArchiveFeed {
 public:
  ArchiveFeed(const RecordRules &rules, std::size_t queue_limit);
  ~ArchiveFeed();
  ArchiveFeed(const ArchiveFeed &) = delete;
  ArchiveFeed &operator=(const ArchiveFeed &) = delete;

  // Opens the subscriptions not open (all at first, those the stream lost
  // later); false with *error when the stream refuses or is not there.
  bool open(std::string *error);
  // True when a subscription was lost (dropped, refused): open again.
  bool lost() const;
  // From here on the feed calls the stream no more (it is going away with
  // the store); deliveries still come in until the store has stopped.
  void store_stopping();

  // Waits up to `wait` for samples (or wake()), then hands over the oldest
  // samples waiting, at most `most` of them.  *conflated receives the values
  // that the bound on the queue left out since the last take.
  std::vector<Sample> take(std::chrono::milliseconds wait, std::size_t most,
                           std::uint64_t *conflated);
  // Puts samples that could not be written back, ahead of those waiting,
  // under the same bound.
  void give_back(std::vector<Sample> &&samples);
  void wake();
  // Whether the queue is at its bound now (the archiver is behind).
  bool full() const;
  std::size_t waiting() const;

 private:
  struct Subscription;
  void add_locked(Sample &&sample);
  int on_message(std::size_t rule, const std::string &type, const char *payload, int size);
  static int deliver(void *ctx, const char *type, std::uint64_t run_id, const void *payload,
                     int size);

  RecordRules rules_;
  std::size_t limit_;
  StreamEntries entries_;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;

  mutable std::mutex lock_;  // guards what follows
  std::condition_variable ready_;
  bool woken_ = false;
  bool stopping_ = false;
  std::deque<Sample> queue_;
  // Beyond the bound: the latest value of each variable, in arrival order.
  std::unordered_map<std::string, std::size_t> latest_index_;
  std::vector<Sample> latest_;
  std::uint64_t conflated_ = 0;
};

}  // namespace varstore::vard::history

#endif
