#include "remote_writer.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/event_format.h"
#include "varstore/varstore.h"

namespace varstore::vard::remote_write {

namespace {

using Clock = std::chrono::steady_clock;

// What the sink holds of the stream's messages at most before the stream
// conflates: some seconds of a busy store.
constexpr int64_t kWindowBytes = 8 << 20;
constexpr double kFirstPause = 0.25, kLongestPause = 30, kLongestAskedPause = 300;

std::mutex g_running_lock;
const RemoteWriter *g_running = nullptr;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The receiver's answer to samples it holds already (sent again after an
// attempt whose answer was lost).
bool says_already_held(const PostResult &r) {
  return r.status == 400 && (r.detail.find("out of order") != std::string::npos ||
                             r.detail.find("duplicate sample") != std::string::npos);
}

bool number_of(const events::RecordView &r, double *out) {
  const char *first = r.value.data(), *last = r.value.data() + r.value.size();
  if (r.type == VAR_TYPE_INT) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(first, last, n);
    *out = static_cast<double>(n);
    return ec == std::errc() && end == last;
  }
  const auto [end, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && end == last;
}

}  // namespace

std::optional<RemoteWriteStatus> current_remote_write_status() {
  std::lock_guard guard(g_running_lock);
  if (g_running == nullptr) return std::nullopt;
  return g_running->status();
}

RemoteWriter::RemoteWriter(RemoteWriteOptions options, Log log)
    : options_(std::move(options)),
      log_(log ? std::move(log) : Log([](bool, const std::string &) {})),
      feed_(kWindowBytes),
      spool_(options_.spool_folder, options_.spool_bytes, options_.memory_bytes, log_),
      http_(options_),
      batch_(options_.metric, options_.labels) {}

RemoteWriter::~RemoteWriter() {
  stop();
}

bool RemoteWriter::start(std::string *error) {
  if (!spool_.open(error) || !http_.start(error) || !feed_.open(error)) return false;
  batcher_ = std::thread([this] { batch_loop(); });
  sender_ = std::thread([this] { send_loop(); });
  std::lock_guard guard(g_running_lock);
  g_running = this;
  return true;
}

void RemoteWriter::store_stopping() {
  feed_.store_stopping();
}

void RemoteWriter::stop() {
  {
    std::lock_guard guard(g_running_lock);
    if (g_running == this) g_running = nullptr;
  }
  feed_.store_stopping();
  if (batcher_.joinable()) {
    finishing_ = true;
    feed_.wake();
    batcher_.join();
  }
  if (sender_.joinable()) {
    drain_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options_.drain_seconds));
    draining_ = true;
    spool_.wake_all();
    sender_.join();
    const SpoolFigures f = spool_.figures();
    log_(false, "remote write: stopped; " + std::to_string(sent_.load()) + " samples sent" +
                    (f.waiting_samples > 0
                         ? ", " + std::to_string(f.waiting_samples) + " left in the spool" +
                               (f.memory_bytes > 0 ? " (some in memory only, lost now)" : "") +
                               " for the next start"
                         : ""));
  }
}

void RemoteWriter::note_error(const std::string &line) {
  // At most one line a second, so that an outage does not flood the log.
  std::lock_guard guard(log_lock_);
  const auto now = Clock::now();
  if (now - last_error_log_ < std::chrono::seconds(1)) {
    ++errors_unsaid_;
    return;
  }
  last_error_log_ = now;
  const uint64_t unsaid = errors_unsaid_;
  errors_unsaid_ = 0;
  log_(true, "remote write: " + line +
                 (unsaid > 0 ? " (" + std::to_string(unsaid) + " more since the last line)" : ""));
}

RemoteWriteStatus RemoteWriter::status() const {
  RemoteWriteStatus s;
  s.receiver_up = receiver_up_;
  s.samples_sent = sent_;
  s.samples_refused = refused_;
  s.values_skipped = skipped_;
  s.values_merged = merged_;
  s.requests = requests_;
  s.retries = retries_;
  const SpoolFigures f = spool_.figures();
  s.samples_dropped = f.dropped_samples;
  s.waiting_samples = f.waiting_samples;
  s.waiting_requests = f.waiting_requests;
  s.spool_bytes = f.disk_bytes;
  s.memory_bytes = f.memory_bytes;
  s.spool_failing = f.disk_failing;
  if (f.waiting_requests > 0) s.lag_seconds = std::max<double>(0, (now_ms() - f.oldest_ms) / 1e3);
  return s;
}

void RemoteWriter::take_records(const std::string &payload) {
  std::size_t offset = 0;
  events::RecordView r;
  while (events::read_record(payload, offset, r)) {
    const bool numeric = r.type == VAR_TYPE_INT || r.type == VAR_TYPE_DOUBLE;
    // A snapshot entry is the value a start of the store found (loaded from
    // the file, or its initial value when not persisted): sent once per run,
    // so that the series shows the value the variable really holds after a
    // restart, not the one from before the stop.
    const bool start_value = r.kind == events::kKindCurrent && snapshot_of_new_run_;
    if (r.kind != events::kKindValue && r.kind != events::kKindDefine && !start_value) continue;
    if (numeric) skipped_ += r.skipped;
    double value = 0;
    if (!numeric || !number_of(r, &value)) continue;
    if (batch_.samples() == 0) batch_opened_ = Clock::now();
    // Time 0: not written since the load; stamped when this run's snapshot
    // came, never with a time from before the start.
    batch_.add(r.name, r.id, value,
               r.time_ns != 0 ? r.time_ns : (start_value ? subscribed_ms_ : now_ms()) * 1'000'000);
    if (batch_.samples() >= static_cast<uint32_t>(options_.batch_samples)) seal();
  }
}

void RemoteWriter::seal() {
  if (batch_.samples() == 0) return;
  spool_.append(batch_.seal());
  merged_ = batch_.merged();
}

void RemoteWriter::batch_loop() {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.interval_seconds));
  std::vector<FeedMessage> messages;
  for (;;) {
    auto wait = std::chrono::milliseconds(200);
    if (batch_.samples() > 0) {
      const auto left = batch_opened_ + interval - Clock::now();
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                        std::chrono::milliseconds(0), wait);
    }
    const bool finishing = finishing_;  // read before the last take: nothing after it is missed
    messages.clear();
    feed_.take(&messages, finishing ? std::chrono::milliseconds(0) : wait);
    for (const FeedMessage &m : messages) {
      if (m.type == events::kSubscribed) {
        // Subscribing again in the same run (after being dropped) sends no
        // start values twice.
        snapshot_of_new_run_ = m.run_id != run_id_;
        subscribed_ms_ = now_ms();
        run_id_ = m.run_id;
      } else if (m.run_id != run_id_) {
        // Of an earlier run.
      } else if (m.type == events::kEvents) {
        take_records(m.payload);
      } else if (m.type == events::kDropped || m.type == events::kError) {
        feed_lost_ = true;
      }
    }
    if (batch_.samples() > 0 && (finishing || Clock::now() - batch_opened_ >= interval)) seal();
    if (finishing) return;
    if (feed_lost_) {
      std::string error;
      feed_lost_ = false;
      if (feed_.open(&error)) {
        note_error(
            "the change stream dropped the sink: subscribed again; changes made "
            "meanwhile are not sent");
      } else {
        note_error("the change stream dropped the sink and cannot be had again: " + error);
      }
    }
  }
}

void RemoteWriter::pause(double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  // In short steps, so that a stop's drain time is kept.
  while (Clock::now() < until && !given_up()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void RemoteWriter::send_loop() {
  const std::string where = shown_url(options_.url);
  double backoff = 0;
  bool failing = false;
  uint64_t ticket = 0;
  bool maybe_held = false;  // an attempt at this request may have reached the receiver
  for (;;) {
    if (draining_) {
      if (Clock::now() >= drain_deadline_) abort_ = true;
      if (abort_ || spool_.figures().waiting_requests == 0) break;
    }
    Spool::Head head;
    if (!spool_.wait_head(&head, std::chrono::milliseconds(200))) continue;
    if (head.ticket != ticket) {
      ticket = head.ticket;
      maybe_held = head.attempted;  // by an earlier run that stopped under way
      if (!head.attempted) spool_.mark_attempted(head.ticket);
    }
    // The drain's end ends a request under way too.
    const PostResult r = http_.post(head.body, [this] { return given_up(); });
    ++requests_;
    maybe_held = maybe_held || r.maybe_arrived;
    if (r.kind == PostResult::kRefused && maybe_held && says_already_held(r)) {
      // The earlier attempt arrived: the receiver holds these samples.
      spool_.done(head.ticket);
      sent_ += head.samples;
      receiver_up_ = true;
      continue;
    }
    if (r.kind == PostResult::kTaken) {
      spool_.done(head.ticket);
      sent_ += head.samples;
      receiver_up_ = true;
      backoff = 0;
      if (failing) {
        const SpoolFigures f = spool_.figures();
        log_(false, "remote write: " + where + " takes requests again; sending the " +
                        std::to_string(f.waiting_samples) + " samples waiting, oldest first");
      }
      failing = false;
      continue;
    }
    if (r.kind == PostResult::kRefused) {
      spool_.done(head.ticket);
      refused_ += head.samples;
      receiver_up_ = true;
      log_(true, "remote write: " + where + " refused a request as bad (HTTP " +
                     std::to_string(r.status) + (r.detail.empty() ? "" : ": " + r.detail) +
                     "); its " + std::to_string(head.samples) +
                     " samples are dropped, not sent again");
      continue;
    }
    if (given_up()) break;
    ++retries_;
    receiver_up_ = false;
    maybe_held = maybe_held || r.status >= 500;
    backoff = std::clamp(backoff * 2, kFirstPause, kLongestPause);
    const double wait = r.retry_after > 0 ? std::min(r.retry_after, kLongestAskedPause) : backoff;
    const SpoolFigures f = spool_.figures();
    note_error(where +
               (r.status != 0 ? " answered HTTP " + std::to_string(r.status) +
                                    (r.detail.empty() ? "" : " (" + r.detail + ")")
                              : " did not answer (" + r.detail + ")") +
               "; " + std::to_string(f.waiting_samples) +
               " samples wait in the spool, sending again in " + std::to_string(wait).substr(0, 5) +
               " s");
    failing = true;
    pause(wait);
  }
  abort_ = true;
}

bool RemoteWriter::given_up() const {
  return abort_ || (draining_ && Clock::now() >= drain_deadline_);
}

}  // namespace varstore::vard::remote_write
