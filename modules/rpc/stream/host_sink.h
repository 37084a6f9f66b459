// The sinks of subscribers in the host's own process (rpc_stream_open in
// varstore/companion.h): each hands the engine's messages to the host's
// deliver function and counts what it delivered until the host hands the
// bytes back (rpc_stream_release); over its window it takes nothing more,
// and its changes wait in the engine, conflated per variable.
//
// HostWindows finds a subscription's count by its handle, for a release from
// any thread; a sink leaves it when the engine forgets the sink.  A sink
// delivers nothing (but "error") until its opener has the handle (start), so
// that every byte delivered can be handed back by handle.
#ifndef VARSTORE_RPC_HOST_SINK_H
#define VARSTORE_RPC_HOST_SINK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "stream/sink.h"
#include "varstore/companion.h"

namespace varstore::rpc {

class HostWindows {
 public:
  struct Window {
    std::atomic<std::int64_t> held{0};
    std::atomic<bool> started{false};
  };
  using Count = std::shared_ptr<Window>;

  Count add(std::int64_t handle);
  void erase(std::int64_t handle);
  // The opener has the handle: deliveries may begin.
  void start(std::int64_t handle);
  // False for a handle that is not (or no longer) a subscription.
  bool release(std::int64_t handle, std::int64_t bytes);

 private:
  std::mutex mutex_;
  std::unordered_map<std::int64_t, Count> counts_;
};

class HostSink : public Sink {
 public:
  // A window of 0 or less is taken as kDefaultWindow.
  static constexpr std::int64_t kDefaultWindow = std::int64_t{1} << 20;

  HostSink(const rpc_stream_sink &sink, HostWindows &windows, std::int64_t handle);
  ~HostSink() override;

  Sent send(std::string_view type, std::uint64_t run_id, const std::string *payload) override;
  std::size_t held() const override;
  void last_word(std::string_view type, std::uint64_t run_id, std::int64_t now_ns) override;
  bool ends_at_stop() const override { return true; }
  bool wants_heartbeat() const override { return false; }
  bool any_thread() const override { return true; }

 private:
  bool deliver(std::string_view type, std::uint64_t run_id, const std::string *payload);

  rpc_stream_sink sink_;
  std::int64_t window_;
  HostWindows &windows_;
  std::int64_t handle_;
  HostWindows::Count held_;
};

}  // namespace varstore::rpc

#endif
