// Where the remote-write sink learns of the store's changes: one in-process
// subscriber of the change stream (rpc_stream_open of varstore/companion.h,
// bound with the procedures: stream_entries.h), to every variable.
//
// The stream's messages wait here, as delivered, for the sink's thread; the
// bytes of those taken are handed back to the stream, so that the sink holds
// at most its window and, while the sink's thread is behind, the stream
// conflates the changes (the records' skipped counts say how many).  After
// store_stopping no entry of the module is called again (var_deinit unloads
// it): the subscription then ends with the store's "stopped", which follows
// its last changes.  Thread-safe; the stream delivers on its own thread.
#ifndef VARSTORE_REMOTE_WRITE_CHANGE_FEED_H
#define VARSTORE_REMOTE_WRITE_CHANGE_FEED_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "stream_entries.h"

namespace varstore::vard::remote_write {

struct FeedMessage {
  std::string type;
  uint64_t run_id = 0;
  std::string payload;
};

class ChangeFeed {
 public:
  explicit ChangeFeed(int64_t window_bytes);
  ~ChangeFeed();  // closes the subscription unless the store is stopping
  ChangeFeed(const ChangeFeed &) = delete;
  ChangeFeed &operator=(const ChangeFeed &) = delete;

  // Subscribes (again: a subscription held is closed first); false with
  // *error when the module serves no stream in process, refuses, or the
  // store is stopping.
  bool open(std::string *error);
  // Waits at most `most` for messages and moves them into *out, handing
  // their bytes back to the stream.
  void take(std::vector<FeedMessage> *out, std::chrono::milliseconds most);
  // Ends a wait of take at once.
  void wake();
  // From here on nothing calls the module's entries.
  void store_stopping();

 private:
  static int deliver(void *ctx, const char *type, uint64_t run_id, const void *payload, int size);
  void release(int64_t bytes);

  const int64_t window_bytes_;
  StreamEntries entries_;
  std::mutex gate_;  // held while an entry is called; guards stopping_ and handle_
  bool stopping_ = false;
  int64_t handle_ = 0;

  std::mutex lock_;  // guards what follows
  std::condition_variable ready_;
  std::vector<FeedMessage> pending_;
  bool woken_ = false;
};

}  // namespace varstore::vard::remote_write

#endif
