#include "archive_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "archive_layout.h"
#include "varstore/varstore.h"

namespace varstore::vard::history {

namespace {

const char *const kCompanions[] = {"-wal", "-shm"};
// The -wal kept after a checkpoint (journal_size_limit), and the size past
// which the writer cuts it itself.
constexpr std::int64_t kWalKept = 4 << 20;
constexpr std::int64_t kWalBytes = 16 << 20;

// Empty when path may be opened: nothing there, or a regular file of vard's
// own user (made private if it was not); else why not.
std::string file_refusal(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : path + ": " + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return path + " is a link: not opened through it";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_uid != geteuid()) return path + " belongs to another user";
  if ((st.st_mode & 077) != 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
      const int reason = errno;
      if (fd >= 0) close(fd);
      return path + ": cannot make it private: " + std::strerror(reason);
    }
    close(fd);
  }
  return "";
}

// Makes the file (mode 0600, never through a link) when it is not there, so
// that SQLite opens a file of that mode and gives its -wal and -shm the same.
std::string make_private(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  return errno == EEXIST ? std::string() : "cannot make " + path + ": " + std::strerror(errno);
}

// FILE.damaged-YYYYmmddTHHMMSS (a counter after it when that is taken), for
// the damaged file and its -wal; the -shm, which only mirrors the -wal, goes.
std::string keep_aside(const std::string &path, std::string *error) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &local);
  for (int n = 0; n < 100; ++n) {
    std::string kept = path + ".damaged-" + stamp + (n > 0 ? "-" + std::to_string(n) : "");
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
      const std::string wal = path + kCompanions[0];
      struct stat st {};
      if (lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        renameat2(AT_FDCWD, wal.c_str(), AT_FDCWD, (kept + kCompanions[0]).c_str(),
                  RENAME_NOREPLACE);
      }
      unlink((path + kCompanions[1]).c_str());
      return kept;
    }
    if (errno != EEXIST) break;
  }
  *error = "cannot keep the damaged archive " + path + " aside: " + std::strerror(errno);
  return "";
}

std::string single_text(sqlite3 *db, const char *sql, int *code) {
  Statement query(db, sql);
  if (!query.ok()) {
    *code = query.prepare_code();
    return "";
  }
  const int rc = query.step();
  *code = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
  return rc == SQLITE_ROW ? query.text(0) : std::string();
}

// Opens the database and checks it through; SQLITE_OK, a damage code
// (*damage says what), or another failure.
int open_checked(const std::string &path, sqlite3 **out, std::string *damage) {
  sqlite3 *db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    const std::string check = single_text(db, "PRAGMA quick_check(1)", &rc);
    if (rc == SQLITE_OK && check != "ok") {
      rc = SQLITE_CORRUPT;
      *damage = "the check found: " + check;
    }
  }
  if (rc == SQLITE_OK) {
    // A database of something else is no archive to add tables to.
    const std::string foreign = single_text(
        db,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND NOT EXISTS (SELECT 1 FROM "
        "sqlite_master WHERE name = 'archive_meta') LIMIT 1",
        &rc);
    if (rc == SQLITE_OK && !foreign.empty()) {
      *damage = "a database that is no archive (it holds a table " + foreign + ")";
      rc = SQLITE_NOTADB;
    }
  }
  if (rc == SQLITE_OK) rc = execute(db, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = execute(db, kSchema);
  if (rc == SQLITE_OK) {
    Statement format(db, "SELECT value FROM archive_meta WHERE key = 'format'");
    rc = format.ok() ? format.step() : format.prepare_code();
    if (rc == SQLITE_ROW && format.int64(0) != kArchiveFormat) {
      *damage =
          "an archive of format " + format.text(0) + ", not " + std::to_string(kArchiveFormat);
      rc = SQLITE_NOTADB;
    } else if (rc == SQLITE_DONE) {
      rc = execute(
          db, ("INSERT INTO archive_meta VALUES('format', " + std::to_string(kArchiveFormat) + ")")
                  .c_str());
    } else if (rc == SQLITE_ROW) {
      rc = SQLITE_OK;
    }
  }
  if (rc == SQLITE_OK) {
    // A crash loses at most the last batches, never the archive's soundness.
    rc = execute(
        db, ("PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=" + std::to_string(kWalKept))
                .c_str());
  }
  if (is_damage(rc) && damage->empty()) *damage = failure_text(db, rc);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return rc;
  }
  *out = db;
  return SQLITE_OK;
}

int64_t file_size(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

bool numeric(int type) {
  return type == VAR_TYPE_INT || type == VAR_TYPE_DOUBLE;
}

}  // namespace

ArchiveDatabase::Opened ArchiveDatabase::open(const std::string &path) {
  Opened opened;
  for (const std::string &each : {path, path + kCompanions[0], path + kCompanions[1]}) {
    opened.error = file_refusal(each);
    if (!opened.error.empty()) return opened;
  }
  opened.error = make_private(path);
  if (!opened.error.empty()) return opened;
  sqlite3 *db = nullptr;
  int rc = open_checked(path, &db, &opened.damage);
  if (is_damage(rc)) {
    opened.kept_aside = keep_aside(path, &opened.error);
    if (opened.kept_aside.empty()) return opened;
    opened.error = make_private(path);
    if (!opened.error.empty()) return opened;
    std::string again;
    rc = open_checked(path, &db, &again);
  }
  if (rc != SQLITE_OK) {
    opened.error = "cannot open the archive " + path + ": " + failure_text(nullptr, rc);
    return opened;
  }
  std::unique_ptr<ArchiveDatabase> database(new ArchiveDatabase(db, path));
  rc = database->prepare();
  if (rc == SQLITE_OK) rc = database->count_samples();
  if (rc != SQLITE_OK) {
    opened.error = "cannot use the archive " + path + ": " + database->failure(rc);
    return opened;
  }
  opened.database = std::move(database);
  return opened;
}

ArchiveDatabase::ArchiveDatabase(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}

ArchiveDatabase::~ArchiveDatabase() {
  find_series_ = {};
  add_series_ = {};
  last_sample_ = {};
  insert_sample_ = {};
  merge_summary_ = {};
  sqlite3_close_v2(db_);
}

int ArchiveDatabase::prepare() {
  find_series_ = Statement(db_, "SELECT vid FROM series WHERE name = ?");
  add_series_ = Statement(db_, "INSERT INTO series(name) VALUES(?)");
  last_sample_ =
      Statement(db_, "SELECT t, type, value FROM samples WHERE vid = ? ORDER BY t DESC LIMIT 1");
  insert_sample_ = Statement(db_, "INSERT INTO samples VALUES(?, ?, ?, ?, ?, ?)");
  merge_summary_ = Statement(
      db_,
      "INSERT INTO summaries VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(tier, vid, slot) DO UPDATE SET n = n + excluded.n, nn = nn + excluded.nn,"
      " mn = CASE WHEN mn IS NULL THEN excluded.mn WHEN excluded.mn IS NULL THEN mn"
      " ELSE min(mn, excluded.mn) END,"
      " mx = CASE WHEN mx IS NULL THEN excluded.mx WHEN excluded.mx IS NULL THEN mx"
      " ELSE max(mx, excluded.mx) END,"
      " sm = coalesce(sm, 0) + coalesce(excluded.sm, 0), skipped = skipped + excluded.skipped,"
      " last_type = CASE WHEN excluded.last_t >= last_t THEN excluded.last_type"
      " ELSE last_type END,"
      " last_v = CASE WHEN excluded.last_t >= last_t THEN excluded.last_v ELSE last_v END,"
      " last_t = max(last_t, excluded.last_t)");
  for (const Statement *s :
       {&find_series_, &add_series_, &last_sample_, &insert_sample_, &merge_summary_}) {
    if (!s->ok()) return s->prepare_code();
  }
  return SQLITE_OK;
}

int ArchiveDatabase::count_samples() {
  Statement count(db_, "SELECT count(*) FROM samples");
  if (!count.ok()) return count.prepare_code();
  const int rc = count.step();
  if (rc != SQLITE_ROW) return rc;
  samples_ = static_cast<std::uint64_t>(count.int64(0));
  return SQLITE_OK;
}

int ArchiveDatabase::series_of(const std::string &name, Series **out) {
  auto found = series_.find(name);
  if (found != series_.end()) {
    *out = &found->second;
    return SQLITE_OK;
  }
  // A store that renames its variables without end cannot fill memory here.
  if (series_.size() >= 1 << 20) series_.clear();
  Series series;
  find_series_.reset();
  find_series_.bind(1, std::string_view(name));
  int rc = find_series_.step();
  if (rc == SQLITE_ROW) {
    series.vid = find_series_.int64(0);
    last_sample_.reset();
    last_sample_.bind(1, series.vid);
    rc = last_sample_.step();
    if (rc == SQLITE_ROW) {
      series.last_t = last_sample_.int64(0);
      series.last_type = static_cast<int>(last_sample_.int64(1));
      series.last_hash = std::hash<std::string>()(last_sample_.text(2));
    } else if (rc != SQLITE_DONE) {
      return rc;
    }
  } else if (rc == SQLITE_DONE) {
    add_series_.reset();
    add_series_.bind(1, std::string_view(name));
    rc = add_series_.step();
    if (rc != SQLITE_DONE) return rc;
    series.vid = sqlite3_last_insert_rowid(db_);
  } else {
    return rc;
  }
  // A statement left on a row would hold its snapshot, and no checkpoint
  // could start the -wal over.
  find_series_.reset();
  last_sample_.reset();
  *out = &series_.emplace(name, std::move(series)).first->second;
  return SQLITE_OK;
}

int ArchiveDatabase::write(const std::vector<Sample> &batch, std::uint64_t *written) {
  *written = 0;
  int rc = execute(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  rc = write_locked(batch, written);
  if (rc == SQLITE_OK) rc = execute(db_, "COMMIT");
  if (rc != SQLITE_OK) {
    execute(db_, "ROLLBACK");
    series_.clear();  // the cache may hold what was rolled back
    *written = 0;
    return rc;
  }
  samples_ += *written;
  // Queries that keep reading may keep SQLite's own checkpoints from ever
  // starting the -wal over: past its bound it is checkpointed and cut here,
  // waiting (up to the busy timeout) for the readers of the moment.
  if (file_size(path_ + kCompanions[0]) > kWalBytes)
    execute(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  return SQLITE_OK;
}

int ArchiveDatabase::write_locked(const std::vector<Sample> &batch, std::uint64_t *written) {
  std::unordered_map<SummaryKey, Summary, SummaryKeyHash> summaries;
  for (const Sample &sample : batch) {
    Series *series = nullptr;
    int rc = series_of(sample.name, &series);
    if (rc != SQLITE_OK) return rc;
    const std::size_t hash = std::hash<std::string>()(sample.value);
    if (sample.current && series->last_t != 0 && series->last_type == sample.type &&
        series->last_hash == hash)
      continue;
    // A snapshot entry no later than the archive's last value was loaded by
    // the start (or never written since): it holds from when it was seen,
    // never from a write before the stop.
    const std::int64_t stamp = sample.current && sample.time_ns <= series->last_t
                                   ? std::max(sample.time_ns, sample.taken_ns)
                                   : sample.time_ns;
    // Append-only by time: a clock set back does not reorder a variable.
    const std::int64_t t = std::max(stamp, series->last_t + 1);
    double number = 0;
    const bool is_number = numeric(sample.type);
    if (is_number) {
      number = std::strtod(sample.value.c_str(), nullptr);
      if (!std::isfinite(number)) number = 0;
    }
    insert_sample_.reset();
    insert_sample_.bind(1, series->vid);
    insert_sample_.bind(2, t);
    insert_sample_.bind(3, static_cast<std::int64_t>(sample.type));
    insert_sample_.bind(4, std::string_view(sample.value));
    if (is_number) {
      insert_sample_.bind(5, number);
    } else {
      insert_sample_.bind_null(5);
    }
    insert_sample_.bind(6, static_cast<std::int64_t>(sample.skipped));
    rc = insert_sample_.step();
    if (rc != SQLITE_DONE) return rc;
    series->last_t = t;
    series->last_type = sample.type;
    series->last_hash = hash;
    ++*written;
    for (std::size_t tier = 0; tier < kTierSeconds.size(); ++tier) {
      const std::int64_t step = kTierSeconds[tier] * kNanosPerSecond;
      Summary &s = summaries[{static_cast<std::int64_t>(tier), series->vid, t / step}];
      if (is_number) {
        s.mn = s.nn == 0 ? number : std::min(s.mn, number);
        s.mx = s.nn == 0 ? number : std::max(s.mx, number);
        s.sm += number;
        ++s.nn;
      }
      ++s.n;
      s.skipped += sample.skipped;
      s.last_t = t;
      s.last_type = sample.type;
      s.last_v = &sample.value;
    }
  }
  for (const auto &[key, s] : summaries) {
    Statement &m = merge_summary_;
    m.reset();
    m.bind(1, key.tier);
    m.bind(2, key.vid);
    m.bind(3, key.slot);
    m.bind(4, s.n);
    m.bind(5, s.nn);
    if (s.nn > 0) {
      m.bind(6, s.mn);
      m.bind(7, s.mx);
      m.bind(8, s.sm);
    } else {
      m.bind_null(6);
      m.bind_null(7);
      m.bind_null(8);
    }
    m.bind(9, s.skipped);
    m.bind(10, s.last_t);
    m.bind(11, static_cast<std::int64_t>(s.last_type));
    m.bind(12, std::string_view(*s.last_v));
    const int rc = m.step();
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

int ArchiveDatabase::delete_before(std::int64_t cutoff_ns, std::uint64_t *removed) {
  Statement vids(db_, "SELECT vid FROM series");
  Statement samples(db_, "DELETE FROM samples WHERE vid = ? AND t < ?");
  Statement summaries(db_, "DELETE FROM summaries WHERE tier = ? AND vid = ? AND slot < ?");
  for (const Statement *s : {&vids, &samples, &summaries}) {
    if (!s->ok()) return s->prepare_code();
  }
  int rc = execute(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  std::uint64_t gone = 0;
  while ((rc = vids.step()) == SQLITE_ROW) {
    const std::int64_t vid = vids.int64(0);
    samples.reset();
    samples.bind(1, vid);
    samples.bind(2, cutoff_ns);
    if ((rc = samples.step()) != SQLITE_DONE) break;
    gone += static_cast<std::uint64_t>(sqlite3_changes(db_));
    for (std::size_t tier = 0; tier < kTierSeconds.size() && rc == SQLITE_DONE; ++tier) {
      summaries.reset();
      summaries.bind(1, static_cast<std::int64_t>(tier));
      summaries.bind(2, vid);
      summaries.bind(3, cutoff_ns / (kTierSeconds[tier] * kNanosPerSecond));
      rc = summaries.step();
    }
    if (rc != SQLITE_DONE) break;
  }
  if (rc == SQLITE_DONE) rc = execute(db_, "COMMIT");
  if (rc != SQLITE_OK) {
    execute(db_, "ROLLBACK");
    return rc;
  }
  // Times and last values of the series may be gone with their samples.
  series_.clear();
  samples_ -= std::min(samples_, gone);
  *removed += gone;
  return SQLITE_OK;
}

int ArchiveDatabase::prune(const Retention &retention, std::int64_t now_ns,
                           std::uint64_t *removed) {
  *removed = 0;
  if (retention.max_age_seconds > 0) {
    const auto age = static_cast<std::int64_t>(retention.max_age_seconds * kNanosPerSecond);
    const int rc = delete_before(now_ns - age, removed);
    if (rc != SQLITE_OK) return rc;
  }
  // Over the size: the oldest part of the time span goes, a few rounds at
  // most, until what is in use is back under four fifths of the bound.
  for (int round = 0; retention.max_bytes > 0 && round < 8; ++round) {
    const std::int64_t used = used_bytes();
    if (used <= retention.max_bytes) break;
    Statement span(db_,
                   "SELECT min(first), max(last) FROM (SELECT (SELECT t FROM samples s WHERE "
                   "s.vid = series.vid ORDER BY t LIMIT 1) AS first, (SELECT t FROM samples s "
                   "WHERE s.vid = series.vid ORDER BY t DESC LIMIT 1) AS last FROM series)");
    if (!span.ok()) return span.prepare_code();
    const int rc = span.step();
    if (rc != SQLITE_ROW) return rc;
    if (span.type(0) == SQLITE_NULL) break;
    const std::int64_t first = span.int64(0), last = span.int64(1);
    const double share =
        std::clamp((static_cast<double>(used) - 0.8 * static_cast<double>(retention.max_bytes)) /
                       static_cast<double>(used),
                   0.02, 1.0);
    const auto cutoff =
        first + 1 + static_cast<std::int64_t>(share * static_cast<double>(last - first));
    const int deleted = delete_before(cutoff, removed);
    if (deleted != SQLITE_OK) return deleted;
  }
  // What was cut is not kept twice: the -wal goes back to nothing (unless
  // a query still reads it: then at a later round).
  if (*removed > 0) execute(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  return SQLITE_OK;
}

std::int64_t ArchiveDatabase::used_bytes() {
  int rc = SQLITE_OK;
  const std::int64_t pages = std::atoll(single_text(db_, "PRAGMA page_count", &rc).c_str());
  const std::int64_t free = std::atoll(single_text(db_, "PRAGMA freelist_count", &rc).c_str());
  const std::int64_t size = std::atoll(single_text(db_, "PRAGMA page_size", &rc).c_str());
  return (pages - free) * size;
}

std::int64_t ArchiveDatabase::file_bytes() const {
  return file_size(path_) + file_size(path_ + kCompanions[0]);
}

}  // namespace varstore::vard::history
