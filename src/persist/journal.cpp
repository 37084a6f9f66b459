#include "persist/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "companion/trace.h"
#include "platform/clock.h"

namespace {

constexpr const char *kSource = "manage";
constexpr const char *kWhere = "CVarManage::Journal";
// Records drained under one hold of the drain lock.
constexpr int kDrainBatch = 65536;
// Cells drained under one hold of the value lock: a writer waits at most
// for this many cells' reading.
constexpr int kValueLockRun = 64;
// Records kept in memory while the disk refuses them; past this the store
// relies on the next whole-file save instead.
constexpr size_t kUnwrittenCap = 64u << 20;

}  // namespace

Journal::Journal(CVarManage &registry, std::string journal_path, std::string file_path,
                 JournalOptions options, std::function<void()> compact)
    : registry_(registry),
      log_(registry.journal_log()),
      path_(std::move(journal_path)),
      file_path_(std::move(file_path)),
      options_(options),
      compact_(std::move(compact)) {
  next_.keep_all = true;
  entries_.resize(kValueLockRun);
}

Journal::~Journal() {
  stop_compaction();
  stop();
}

uint32_t Journal::fresh_id() {
  uint64_t id = varstore::platform::fresh_run_id();
  uint32_t folded = static_cast<uint32_t>(id ^ (id >> 32));
  return folded == main_id_ ? folded + 1 : folded;
}

bool Journal::start(const FileIdentity &base, const std::string &records) {
  journal_format::Header header;
  header.flags = base.exists ? uint32_t{journal_format::kHasBaseFile} : 0u;
  header.base_size = base.size;
  header.base_crc = base.crc;
  header.id = main_id_ = fresh_id();
  std::string content = journal_format::encode_header(header) + records;
  if (!main_.file.create_replacing(path_, content.data(), content.size(), file_path_)) return false;
  varstore::platform::remove_file(next_path());  // what it held is in the new journal
  base_size_ = base.size;
  registry_.durability().start(options_.replies_wait);
  log_.watch(true);
  running_.store(true);
  thread_ = std::thread([this] { run(); });
  compactor_ = std::thread([this] { compaction_loop(); });
  return true;
}

void Journal::rotate() {
  std::lock_guard<std::mutex> guard(log_.drain_lock());
  rotating_ = true;
}

void Journal::finish_rotation(bool ok, const FileIdentity &file) {
  std::unique_lock<std::mutex> lock(rotation_mutex_);
  if (!thread_.joinable()) return;
  rotation_end_wanted_ = true;
  rotation_ok_ = ok;
  rotation_file_ = file;
  registry_.durability().poke();
  rotation_done_.wait(lock, [&] { return !rotation_end_wanted_; });
}

void Journal::stop_compaction() {
  {
    std::lock_guard<std::mutex> lock(compaction_mutex_);
    compaction_stopping_ = true;
  }
  compaction_wanted_.notify_all();
  if (compactor_.joinable()) compactor_.join();
}

void Journal::stop() {
  if (!thread_.joinable()) return;
  log_.watch(false);  // what is pending still drains in the last group
  running_.store(false);
  registry_.durability().stop();
  thread_.join();
}

void Journal::run() {
  while (running_.load()) {
    registry_.durability().wait_for_group(options_.sync_ms);
    group();
    handle_rotation_end();
    int64_t size = main_.file.size() + next_.file.size();
    int64_t bound = std::max<int64_t>(options_.min_bound, static_cast<int64_t>(base_size_ / 4));
    if (size > bound) {
      std::lock_guard<std::mutex> lock(compaction_mutex_);
      if (!compaction_due_) {
        compaction_due_ = true;
        compaction_wanted_.notify_all();
      }
    }
  }
  group();  // the last changes
  handle_rotation_end();
}

void Journal::compaction_loop() {
  std::unique_lock<std::mutex> lock(compaction_mutex_);
  while (!compaction_stopping_) {
    compaction_wanted_.wait(lock, [&] { return compaction_due_ || compaction_stopping_; });
    if (compaction_stopping_) break;
    lock.unlock();
    compact_();
    lock.lock();
    compaction_due_ = false;
    // A compaction that could not shrink the journal (a full disk) is tried
    // again after a pause rather than at once.
    compaction_wanted_.wait_for(lock, std::chrono::seconds(1),
                                [&] { return compaction_stopping_; });
  }
}

bool Journal::open_next() {
  journal_format::Header header;
  header.flags = journal_format::kContinues;
  header.base_crc = main_id_;
  header.id = fresh_id();
  std::string bytes = journal_format::encode_header(header);
  next_.since_open.clear();
  return next_.file.create_replacing(next_path(), bytes.data(), bytes.size(), file_path_);
}

bool Journal::flush(Target &target, std::string &records, bool *wrote) {
  if (target.unwritten.empty()) {
    target.unwritten.swap(records);
  } else {
    target.unwritten += records;
  }
  records.clear();
  if (target.unwritten.empty()) return true;
  if (target.file.is_open() &&
      target.file.append(target.unwritten.data(), target.unwritten.size())) {
    ++unsaid_appends_;
    unsaid_appended_bytes_ += target.unwritten.size();
    if (target.keep_all) target.since_open += target.unwritten;
    target.unwritten.clear();
    *wrote = true;
    return true;
  }
  report_failure("append to", errno);
  if (target.unwritten.size() > kUnwrittenCap) {
    // The variable file catches up with all of it at the next save.
    target.unwritten.clear();
    target.unwritten.shrink_to_fit();
    registry_.mark_dirty();
    std::lock_guard<std::mutex> lock(compaction_mutex_);
    compaction_due_ = true;
    compaction_wanted_.notify_all();
  }
  return false;
}

void Journal::group() {
  Durability &durability = registry_.durability();
  uint64_t number = durability.begin_group();
  bool more = true;
  bool rotating = false;
  while (more) {
    std::lock_guard<std::mutex> guard(log_.drain_lock());
    rotating = rotating_;
    std::string &out = rotating ? scratch_next_ : scratch_main_;
    // The value lock once for a run of cells, not once a cell: passed to and
    // fro between the writers and this thread at every cell, it would cost
    // each writer more than its write.  The records are made after it is
    // left.
    log_.drain_runs(
        kValueLockRun, kDrainBatch, true,
        [&](int i, cpvar *cell) { cell->journal_state(&entries_[i]); },
        [&](int n) {
          for (int i = 0; i < n; ++i) {
            finish_value(entries_[i].held, entries_[i].value_text());
            journal_format::append_record(&out, entries_[i]);
          }
        });
    more = log_.has_queued();
  }
  bool ok = true;
  bool wrote_main = false, wrote_next = false;
  ok = flush(main_, scratch_main_, &wrote_main) && ok;
  if (rotating && !scratch_next_.empty() && !next_.file.is_open() && !open_next()) {
    report_failure("create", errno);
    ok = false;
  }
  ok = flush(next_, scratch_next_, &wrote_next) && ok;
  // Bytes whose sync failed are synced again at every group until one
  // works: until then they are not known to be on disk.
  bool synced = false;
  for (Target *target : {&main_, &next_}) {
    if (!(target == &main_ ? wrote_main : wrote_next) && !target->unsynced) continue;
    target->unsynced = !target->file.sync();
    if (target->unsynced) {
      report_failure("sync", errno);
      ok = false;
    } else {
      synced = true;
      ++unsaid_syncs_;
    }
  }
  ok = ok && main_.unwritten.empty() && next_.unwritten.empty();
  const bool was_failing = failing_;
  if (ok) report_recovery();
  // The status (and the refusal of remote writes) changes before a waiter
  // is told, so that a writer answered "not on disk" finds the disk failing.
  if (synced || was_failing != !ok || unsaid_appends_ != 0) {
    const uint64_t bytes = static_cast<uint64_t>(main_.file.size() + next_.file.size());
    registry_.health().update([&](StoreHealthFigures &f) {
      f.journal_appends += unsaid_appends_;
      f.journal_appended_bytes += unsaid_appended_bytes_;
      f.journal_syncs += unsaid_syncs_;
      f.journal_failing = !ok;
      if (ok) f.journal_error.clear();
      if (synced && ok) f.journal_last_sync = varstore::platform::wall_clock_ns() / 1e9;
      f.journal_bytes = bytes;
    });
    unsaid_appends_ = unsaid_appended_bytes_ = unsaid_syncs_ = 0;
  }
  durability.group_done(number, ok);
}

void Journal::handle_rotation_end() {
  bool ok;
  FileIdentity file;
  {
    std::lock_guard<std::mutex> lock(rotation_mutex_);
    if (!rotation_end_wanted_) return;
    ok = rotation_ok_;
    file = rotation_file_;
  }
  if (ok) {
    // The journal anew: the new file's identity and what came since the
    // snapshot.  Until it is in place, the old journal and .next stand.
    journal_format::Header header;
    header.flags = file.exists ? uint32_t{journal_format::kHasBaseFile} : 0u;
    header.base_size = file.size;
    header.base_crc = file.crc;
    uint32_t id = fresh_id();
    header.id = id;
    std::string content =
        journal_format::encode_header(header) + next_.since_open + next_.unwritten;
    varstore::platform::AppendFile fresh;
    if (fresh.create_replacing(path_, content.data(), content.size(), file_path_)) {
      std::lock_guard<std::mutex> guard(log_.drain_lock());
      // The journal goes on in the file just made, through its descriptor:
      // the name may already hold something else (see checked_open.h).
      main_.file = std::move(fresh);
      main_.unwritten.clear();  // older than the new file
      main_.unsynced = false;
      main_id_ = id;
      base_size_ = file.size;
      next_.file.close();
      next_.since_open.clear();
      next_.unwritten.clear();
      next_.unsynced = false;
      varstore::platform::remove_file(next_path());
      rotating_ = false;
    } else {
      // Still following .next; the next save tries again.
      report_failure("create", errno);
    }
  }
  // A failed save leaves the old file: the old journal and .next still
  // apply to it, and recording goes on into .next.
  std::lock_guard<std::mutex> lock(rotation_mutex_);
  rotation_end_wanted_ = false;
  rotation_done_.notify_all();
}

void Journal::report_failure(const char *what, int reason) {
  if (failing_) return;
  failing_ = true;
  bool keep_writing = false;
  registry_.health().update([&](StoreHealthFigures &f) {
    f.journal_failing = true;
    f.journal_error = std::string("cannot ") + what + " the journal: " + std::strerror(reason);
    ++f.journal_failures;
    keep_writing = f.keep_writing_without_disk;
  });
  // An operator reading the log learns what remote writers meet meanwhile.
  var_trace(1, kSource, kWhere, __LINE__,
            "journal %s: cannot %s it (%s); changes are kept in memory and written when it "
            "works again; until then %s.",
            path_.c_str(), what, std::strerror(reason),
            keep_writing ? "remote writes are taken into memory only, where a crash loses them"
                         : "remote writes of persisted values and definitions are refused");
}

void Journal::report_recovery() {
  if (!failing_) return;
  failing_ = false;
  // At the failure's own level: whoever saw it fail sees it end.
  var_trace(1, kSource, kWhere, __LINE__, "journal %s: written again.", path_.c_str());
}
