// The remote-write sink: the store's numeric changes as samples to a
// receiver of the remote-write protocol (docs/remote-write.md).
//
// Two threads.  The batching thread takes the change stream's messages
// (ChangeFeed), turns each change of an integer or real variable into a
// sample (SampleBatch; text values are never sent), and so, once per start
// of the store, each such variable's value as the start found it (the
// snapshot of a run not seen before); it seals a request when it holds the
// batch size or its oldest sample has waited the interval, and queues it in
// the spool.  The sending thread sends the spool's oldest
// request, one at a time so that every series reaches the receiver in time
// order: 2xx takes it off the spool; 5xx, 429 or no answer keeps it and sends
// the very same bytes again after a pause that grows to 30 s (or what the
// receiver asked for); any other answer is a bad request, said in the log,
// and the request is dropped.  A receiver that already holds a request that
// it may have got before (an attempt without an answer, maybe in an earlier
// run) and answers its resending with 400 "out of order" or "duplicate
// sample" holds it: that counts as taken.
//
// The writers of the store never wait for any of it.
#ifndef VARSTORE_REMOTE_WRITE_REMOTE_WRITER_H
#define VARSTORE_REMOTE_WRITE_REMOTE_WRITER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "change_feed.h"
#include "http_post.h"
#include "remote_write_options.h"
#include "remote_write_status.h"
#include "sample_batch.h"
#include "spool.h"

namespace varstore::vard::remote_write {

class RemoteWriter {
 public:
  using Log = std::function<void(bool error, const std::string &line)>;

  RemoteWriter(RemoteWriteOptions options, Log log);
  ~RemoteWriter();  // stops
  RemoteWriter(const RemoteWriter &) = delete;
  RemoteWriter &operator=(const RemoteWriter &) = delete;

  // Opens the spool, reads the credentials, subscribes and starts both
  // threads; false with *error.
  bool start(std::string *error);
  // Before the store stops: no call of the module's entries from here on.
  void store_stopping();
  // After the store stopped (its last changes are here by then): seals what
  // came, sends what waits for at most the drain time and leaves the rest in
  // the spool for the next start.
  void stop();

  RemoteWriteStatus status() const;

 private:
  void batch_loop();
  void take_records(const std::string &payload);
  void seal();
  void send_loop();
  void pause(double seconds);
  bool given_up() const;
  void note_error(const std::string &line);

  RemoteWriteOptions options_;
  Log log_;
  ChangeFeed feed_;
  Spool spool_;
  HttpPost http_;
  SampleBatch batch_;
  std::chrono::steady_clock::time_point batch_opened_{};

  // Only the batching thread uses these.
  uint64_t run_id_ = 0;
  bool snapshot_of_new_run_ = false;  // the snapshot under way is of a run not seen before
  int64_t subscribed_ms_ = 0;         // when the last subscribed came
  bool feed_lost_ = false;

  std::atomic<bool> finishing_{false};  // stop: the batching thread seals and ends
  std::atomic<bool> draining_{false};   // stop: the sender ends once the spool is empty
  std::atomic<bool> abort_{false};      // stop: the drain time is over
  std::chrono::steady_clock::time_point drain_deadline_{};

  std::atomic<bool> receiver_up_{false};
  std::atomic<uint64_t> sent_{0}, refused_{0}, skipped_{0}, merged_{0}, requests_{0}, retries_{0};
  std::mutex log_lock_;  // both threads say errors; guards what follows
  std::chrono::steady_clock::time_point last_error_log_{};
  uint64_t errors_unsaid_ = 0;

  std::thread batcher_, sender_;
};

}  // namespace varstore::vard::remote_write

#endif
