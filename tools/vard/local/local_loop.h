// One event loop of the local endpoint: it accepts from the shared
// listening socket (one loop wakes per connection), checks the peer, and
// serves its connections on its own thread until stopped.
#ifndef VARSTORE_VARD_LOCAL_LOOP_H
#define VARSTORE_VARD_LOCAL_LOOP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/busy_wait.h"
#include "local_connection.h"
#include "platform/doorbell.h"
#include "platform/event_poller.h"
#include "stream_entries.h"

namespace varstore::vard::local {

struct SharedState;

class LocalLoop {
 public:
  LocalLoop(int listening_fd, SharedState &shared);
  ~LocalLoop();  // stops and joins
  LocalLoop(const LocalLoop &) = delete;
  LocalLoop &operator=(const LocalLoop &) = delete;

  bool start(std::string *error);
  // LocalServer::store_stopping for this loop: returns once done.
  void store_stopping();
  // Sends what the subscribers have left and ends the loop when they have
  // it (or a short while has gone).
  void finish_streams();

 private:
  void run();
  void accept_some();
  void serve(std::uint64_t key, const platform::EventPoller::Ready &ready);
  bool watch(std::uint64_t key, LocalConnection &connection, bool added);
  void drop(std::uint64_t key);
  void sweep();
  void deliver_stream();
  bool over_budget(const LocalConnection &connection) const;
  void stop_calls();
  bool drain();

  int listening_fd_;
  SharedState &shared_;
  platform::EventPoller poller_;
  common::BusyWait busy_wait_;
  platform::Doorbell bell_;
  StreamInbox inbox_{bell_};
  StreamEntries stream_entries_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};
  std::mutex stop_lock_;
  std::condition_variable calls_stopped_;
  bool stop_asked_ = false;  // under stop_lock_
  bool calls_off_ = false;   // under stop_lock_
  std::chrono::steady_clock::time_point drain_until_{};
  std::thread thread_;
  std::unordered_map<std::uint64_t, std::unique_ptr<LocalConnection>> connections_;
  std::uint64_t next_key_ = 2;
  std::vector<char> scratch_;
  bool freed_ = false;  // a connection went since the last trim
  std::chrono::steady_clock::time_point first_freed_{};
  std::chrono::steady_clock::time_point trim_at_{};
};

}  // namespace varstore::vard::local

#endif
