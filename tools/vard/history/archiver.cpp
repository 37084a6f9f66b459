/*
 * Moves samples from the change feed into the archive database on one writer thread. start() opens
 * the database, then the feed, and then launches run(), which repeatedly takes a batch, writes it,
 * applies retention and updates the figures. A batch that cannot be written goes back to the feed,
 * and retry_at_ holds off the next try. Once the thread runs it alone touches database_; other
 * threads see the copies kept under figures_lock_. Destruction sets stop_, and the thread writes
 * what still waits before it is joined.
 */
#include "archiver.h"

#include <cmath>
#include <cstdio>

#include "log.h"

namespace varstore::vard::history {

namespace {

using Clock = std::chrono::steady_clock;

// A batch gathers for at most this long once a first sample waits, so that
// a busy store is written in large transactions and a quiet one promptly.
constexpr auto kGather = std::chrono::milliseconds(20);
// The failure message prints count() followed by " s", so this has to stay a duration in seconds.
constexpr auto kRetry = std::chrono::seconds(5);
constexpr auto kPruneEvery = std::chrono::seconds(10);
// The most samples of one transaction: large enough that a transaction's
// own cost is small beside its rows, small enough that a batch's memory is
// a few MiB whatever the backlog.
constexpr std::size_t kBatchSamples = 8192;

// Wall-clock time, as retention compares it with the samples' ages. The pauses in this file use
// the steady Clock instead, so setting the system's time neither stretches nor cuts them.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double now_seconds() {
  return static_cast<double>(now_ns()) / 1e9;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", seconds);
  return text;
}

}  // namespace

// Building a RecordRules from the options shows the rules in force rather than the flags as typed:
// the default comes first and repeated patterns are merged. With the single rule a=off the text is
// "*=every a=off".
std::string Archiver::rules_text() const {
  std::string text;
  const RecordRules rules(options_.rules);
  for (const RecordRule &rule : rules.rules()) {
    text += (text.empty() ? "" : " ") + rule_text(rule);
  }
  return text;
}

std::string archive_path(const std::string &variable_file) {
  return variable_file + ".history";
}

std::unique_ptr<Archiver> Archiver::start(const HistoryOptions &options,
                                          const std::string &variable_file, std::string *error) {
  ArchiveDatabase::Opened opened = ArchiveDatabase::open(archive_path(variable_file));
  if (!opened.kept_aside.empty()) {
    log_error("history: the archive " + archive_path(variable_file) + " is damaged (" +
              opened.damage + "); kept aside as " + opened.kept_aside + ", a new one begun");
  }
  if (!opened.database) {
    *error = opened.error;
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Archiver> archiver(new Archiver(options, std::move(opened.database)));
  archiver->damaged_copy_ = opened.kept_aside;
  if (!archiver->feed_.open(error)) return nullptr;
  // The thread holds the raw pointer, which stays valid when the unique_ptr is moved to the
  // caller; the destructor joins the thread before the members go.
  archiver->thread_ = std::thread([a = archiver.get()] { a->run(); });
  return archiver;
}

// Members are initialized in the order the class declares them, not the order written here. path_
// must stay declared before database_, since it reads the pointer that database_ then moves from,
// and queries_ after it.
Archiver::Archiver(const HistoryOptions &options, std::unique_ptr<ArchiveDatabase> database)
    : options_(options),
      path_(database->path()),
      database_(std::move(database)),
      queries_(std::make_unique<ArchiveQueries>(database_->path())),
      feed_(RecordRules(options.rules), options.queue_limit) {
  samples_ = database_->samples();
  bytes_ = database_->file_bytes();
}

Archiver::~Archiver() {
  // The flag is set before the wake, so that a writer roused from its wait in take() finds it on
  // its next pass.
  stop_.store(true);
  feed_.wake();
  // There is no thread to join when start() gave up because the feed did not open.
  if (thread_.joinable()) thread_.join();
}

void Archiver::store_stopping() {
  feed_.store_stopping();
}

void Archiver::run() {
  for (;;) {
    // Read once per pass, so that all decisions of the pass agree; a stop that arrives midway is
    // handled by the next one.
    const bool stopping = stop_.load();
    if (!stopping && feed_.lost()) {
      std::string error;
      if (!feed_.open(&error)) {
        std::lock_guard guard(figures_lock_);
        // Reopening is tried on each pass while the stream is lost, so the message is logged only
        // when it differs from the last one.
        if (error != error_) log_error("history: " + error + "; trying again");
        error_ = error;
      }
    }
    std::uint64_t conflated = 0;
    std::vector<Sample> batch =
        feed_.take(stopping ? std::chrono::milliseconds(0) : std::chrono::milliseconds(500),
                   kBatchSamples, &conflated);
    // The second take asks just for the room left: after 100 samples it may add 8092. A full batch
    // gains nothing from waiting, and a stop should not be delayed.
    if (!batch.empty() && batch.size() < kBatchSamples && !stopping) {
      // Let a busy stream fill the batch a little more.
      std::this_thread::sleep_for(kGather);
      std::uint64_t more_conflated = 0;
      std::vector<Sample> more =
          feed_.take(std::chrono::milliseconds(0), kBatchSamples - batch.size(), &more_conflated);
      conflated += more_conflated;
      for (Sample &s : more) batch.push_back(std::move(s));
    }
    {
      std::lock_guard guard(figures_lock_);
      conflated_ += conflated;
      busy_ = !batch.empty();
      if ((conflated > 0 || feed_.full()) && !behind_) {
        behind_ = true;
        log_warning(
            "history: archiving falls behind the store's changes; keeping the latest value of "
            "each variable until it catches up (history_status: skipped)");
      }
    }
    if (!batch.empty()) {
      // The samples have already left the queue, so during the pause they must be handed back or
      // they would be lost. A stop ignores the pause and tries the disk one last time.
      if (failing_ && Clock::now() < retry_at_ && !stopping) {
        feed_.give_back(std::move(batch));
      } else {
        write_batch(std::move(batch));
      }
    }
    // Past its size the archive is cut at once, not only at the next round.
    prune_if_due(!batch.empty() && database_ && options_.retention.max_bytes > 0 &&
                 database_->used_bytes() > options_.retention.max_bytes);
    {
      std::lock_guard guard(figures_lock_);
      busy_ = false;
      // Cleared only after a pass that conflated nothing and left nothing waiting, so one spell of
      // falling behind gives one warning and one notice of its end.
      if (behind_ && conflated == 0 && feed_.waiting() == 0) {
        behind_ = false;
        log_info("history: archiving has caught up");
      }
      if (database_) bytes_ = database_->file_bytes();
    }
    // A stop goes on until a pass finds nothing to take, so a backlog of 20000 samples needs at
    // least three writing passes. With the disk failing it ends after the last try instead of
    // looping forever.
    if (stopping && (batch.empty() || failing_)) break;
  }
}

// Every path that does not write the batch gives it back to the feed. Success clears failing_,
// damage swaps the database, and other errors start a pause of kRetry.
void Archiver::write_batch(std::vector<Sample> &&batch) {
  if (!database_) {
    // The damaged one is gone and no new one could be begun yet.
    ArchiveDatabase::Opened opened = ArchiveDatabase::open(path_);
    if (!opened.database) {
      retry_at_ = Clock::now() + kRetry;
      feed_.give_back(std::move(batch));
      return;
    }
    database_ = std::move(opened.database);
  }
  std::uint64_t written = 0;
  const int rc = database_->write(batch, &written);
  if (rc == SQLITE_OK) {
    std::lock_guard guard(figures_lock_);
    // A batch of snapshot entries that the archive holds already (the start
    // after a restart) writes nothing, and is no batch of the figures.
    if (written > 0) ++batches_;
    written_ += written;
    samples_ = database_->samples();
    last_batch_ = now_seconds();
    if (failing_) {
      log_info("history: the archive " + database_->path() + " is written again");
      state_ = "archiving";
      error_.clear();
    }
    failing_ = false;
    return;
  }
  // After a successful replacement no pause is set, so the returned samples can go into the new
  // file on the next pass. If none could be begun, replace_damaged() has set the pause itself.
  if (is_damage(rc)) {
    replace_damaged(rc);
    feed_.give_back(std::move(batch));
    return;
  }
  const std::string reason =
      is_full(rc) ? std::string("no space left on device") : database_->failure(rc);
  {
    std::lock_guard guard(figures_lock_);
    // Counts and logs the turn from working to failing, not each try: retries refused after 5, 10
    // and 15 seconds still make one failure.
    if (!failing_) {
      ++failures_;
      log_error("history: cannot write the archive " + database_->path() + ": " + reason +
                "; archiving stopped, vard goes on (keeping the latest value of each variable "
                "and trying again every " +
                std::to_string(kRetry.count()) + " s)");
    }
    state_ = "stopped";
    error_ = reason;
  }
  failing_ = true;
  retry_at_ = Clock::now() + kRetry;
  feed_.give_back(std::move(batch));
}

void Archiver::replace_damaged(int code) {
  // The path and the error text come from the open database, so both are copied before it is
  // released. The writer's handle and the queries are let go before open() deals with the damaged
  // file.
  const std::string path = database_->path();
  const std::string damage = database_->failure(code);
  database_.reset();
  queries_->reset();
  ArchiveDatabase::Opened opened = ArchiveDatabase::open(path);
  // Taken only after the open, so that a caller of figures() does not wait for that disk work.
  std::lock_guard guard(figures_lock_);
  if (!opened.database) {
    // Kept aside or not, nothing can be written now: the next batch tries
    // again through the same path.
    log_error("history: the archive " + path + " is damaged (" + damage +
              ") and no new one could be begun: " + opened.error);
    state_ = "stopped";
    error_ = opened.error;
    failing_ = true;
    retry_at_ = Clock::now() + kRetry;
    return;
  }
  log_error("history: the archive " + path + " is damaged (" + damage + "); kept aside as " +
            opened.kept_aside + ", a new one begun");
  damaged_copy_ = opened.kept_aside;
  database_ = std::move(opened.database);
}

// `now` skips the wait for the next round but not the check for limits. The next round is counted
// from the start of this one, and a limit of 0 or less is treated as unset.
void Archiver::prune_if_due(bool now) {
  if (!database_) return;
  if (!now && Clock::now() < next_prune_) return;
  next_prune_ = Clock::now() + kPruneEvery;
  if (options_.retention.max_age_seconds <= 0 && options_.retention.max_bytes <= 0) return;
  std::uint64_t removed = 0;
  const int rc = database_->prune(options_.retention, now_ns(), &removed);
  std::lock_guard guard(figures_lock_);
  removed_ += removed;
  samples_ = database_->samples();
  // While writes are failing the cause is already logged, so a failed prune adds no warning.
  if (rc != SQLITE_OK && !failing_) {
    log_warning("history: retention could not remove old samples: " + database_->failure(rc));
  }
}

// Polls every 5 ms, waking the feed each time so the writer need not sit out its wait. A timeout
// of zero returns false without looking.
bool Archiver::drain(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    {
      std::lock_guard guard(figures_lock_);
      if (!busy_ && feed_.waiting() == 0) return true;
    }
    feed_.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> Archiver::figures() const {
  // One lock makes the figures agree with each other. The feed is asked while it is held, here as
  // in run() and drain(), so the feed's code must never wait for this lock.
  std::lock_guard guard(figures_lock_);
  return {
      {"state", state_},
      {"file", path_},
      {"error", error_},
      {"samples", std::to_string(samples_)},
      {"file_bytes", std::to_string(bytes_)},
      {"waiting", std::to_string(feed_.waiting())},
      {"behind", behind_ ? "yes" : "no"},
      {"skipped", std::to_string(conflated_)},
      {"batches", std::to_string(batches_)},
      {"written", std::to_string(written_)},
      {"last_batch", last_batch_ > 0 ? seconds_text(last_batch_) : "0"},
      {"write_failures", std::to_string(failures_)},
      {"removed", std::to_string(removed_)},
      {"damaged_copy", damaged_copy_},
      {"rules", rules_text()},
  };
}

}  // namespace varstore::vard::history
