// The change stream on the local endpoint: a connection that sends
// `subscribe` (then `ping`, `bye`, as on the events endpoint) holds one
// in-process subscription of the stream (rpc_stream_open), and the stream's
// messages reach it framed like every other message: type, run id, payload.
//
// The stream's thread only copies a message into the connection's outbox
// and rings its loop; the loop moves the outbox into the connection's
// output while that holds less than kPauseBytes, and only then hands the
// bytes back to the stream (rpc_stream_release).  A subscriber that does not
// read therefore fills its window in the stream, where its changes wait
// conflated, and never the server's memory.
#ifndef VARSTORE_VARD_LOCAL_STREAM_H
#define VARSTORE_VARD_LOCAL_STREAM_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/doorbell.h"
#include "stream_entries.h"

namespace varstore::vard::local {

// The connections of one loop with stream messages waiting.
class StreamInbox {
 public:
  explicit StreamInbox(platform::Doorbell &bell) : bell_(bell) {}
  void post(std::uint64_t key);  // any thread
  std::vector<std::uint64_t> take();

 private:
  platform::Doorbell &bell_;
  std::mutex mutex_;
  std::vector<std::uint64_t> keys_;
};

// Whether a request is one of the stream's, not a procedure call.
bool is_stream_request(std::string_view type);

class LocalSubscription {
 public:
  LocalSubscription(const StreamEntries &entries, StreamInbox &inbox, std::uint64_t key,
                    std::string peer);
  ~LocalSubscription();  // ends the subscription
  LocalSubscription(const LocalSubscription &) = delete;
  LocalSubscription &operator=(const LocalSubscription &) = delete;

  // subscribe, ping or bye with its frames after the type; answers that the
  // server gives at once go into out.
  void request(std::string_view type, const rpc_item *items, int count, std::string &out);
  // Moves waiting messages into out while it holds less than limit bytes;
  // true when some are left.
  bool take(std::string &out, std::size_t limit);
  // Messages wait in the outbox.
  bool waiting() const;
  // The store stops: the stream's entries are not called again (the module
  // goes), while the engine's last messages, "stopped" among them, still
  // come to the outbox.
  void forget_entries() { entries_ = StreamEntries{}; }

 private:
  struct Outbox;
  static int deliver(void *ctx, const char *type, std::uint64_t run_id, const void *payload,
                     int size);
  void close_subscription();

  StreamEntries entries_;
  std::string peer_;
  std::unique_ptr<Outbox> box_;
  std::int64_t handle_ = 0;
};

}  // namespace varstore::vard::local

#endif
