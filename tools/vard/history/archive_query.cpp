/*
 * Answers point-in-time and range questions from the archive file through pooled read-only
 * connections. at and range both go through series, which takes a connection and looks up the
 * variable's number; they run prepared statements on it and give it back. A connection belongs to
 * one call while it is out of the pool, so lock_ covers only the idle list and the generation, not
 * the queries. range folds rows into buckets, from the samples or from a summary tier, depending
 * on the bucket width.
 */
#include "archive_query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "archive_layout.h"
#include "sqlite_statement.h"
#include "varstore/varstore.h"

namespace varstore::vard::history {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A bucket being filled from summaries or samples.
struct Fold {
  // n counts all values and nn only those with a number, so text values count as samples without
  // touching min, max or mean. last_t starts at the lowest value so that the first add_last wins.
  std::int64_t n = 0, nn = 0, skipped = 0, last_t = std::numeric_limits<std::int64_t>::min();
  double mn = 0, mx = 0, sm = 0;
  std::string last;

  // Takes one sample or a whole summary slot. While nn is 0 the zeros in mn and mx are no real
  // bounds and get replaced, so nn must grow last. Two numbers 1 and 3 (sum 4), then a 5, give min
  // 1, max 5 and mean 9 / 3 = 3.
  void add_numbers(std::int64_t count, double low, double high, double sum) {
    mn = nn == 0 ? low : std::min(mn, low);
    mx = nn == 0 ? high : std::max(mx, high);
    sm += sum;
    nn += count;
  }
  void add_last(std::int64_t t, std::string value) {
    if (t >= last_t) {
      last_t = t;
      last = std::move(value);
    }
  }
  Point point(std::int64_t start) const {
    Point p;
    p.time_ns = start;
    p.samples = static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX));
    p.skipped = static_cast<std::int32_t>(std::min<std::int64_t>(skipped, INT32_MAX));
    p.min = nn > 0 ? mn : kNaN;
    p.max = nn > 0 ? mx : kNaN;
    p.mean = nn > 0 ? sm / static_cast<double>(nn) : kNaN;
    p.last = last;
    return p;
  }
};

}  // namespace

struct ArchiveQueries::Connection {
  sqlite3 *db = nullptr;
  std::uint64_t generation = 0;
  Statement vid, last_type, at, raw, summaries;
  ~Connection() {
    // Members are destroyed only after this body, so the statements are emptied here to go before
    // the connection they were prepared on.
    vid = {};
    last_type = {};
    at = {};
    raw = {};
    summaries = {};
    sqlite3_close_v2(db);
  }
  bool open(const std::string &path) {
    // NOMUTEX leaves out SQLite's own locking of the connection, which holds as long as one thread
    // at a time uses it; take sees to that by removing it from the pool.
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db, 5000);
    vid = Statement(db, "SELECT vid FROM series WHERE name = ?");
    last_type = Statement(db, "SELECT type FROM samples WHERE vid = ? ORDER BY t DESC LIMIT 1");
    at = Statement(db,
                   "SELECT t, type, value FROM samples WHERE vid = ? AND t <= ? ORDER BY t DESC "
                   "LIMIT 1");
    raw = Statement(db,
                    "SELECT t, value, num, skipped FROM samples WHERE vid = ? AND t >= ? AND "
                    "t <= ? ORDER BY t LIMIT ?");
    summaries = Statement(db,
                          "SELECT slot, n, nn, mn, mx, sm, skipped, last_t, last_v FROM "
                          "summaries WHERE tier = ? AND vid = ? AND slot >= ? AND slot <= ? "
                          "ORDER BY slot");
    // Preparing fails too when a table is absent, so such a file makes take return null and the
    // caller answer VAR_ERR_RPC.
    return vid.ok() && last_type.ok() && at.ok() && raw.ok() && summaries.ok();
  }
  // The archive's number of the name: > 0, 0 when never archived, < 0 for a
  // failure.
  std::int64_t find(const std::string &name) {
    vid.reset();
    vid.bind(1, std::string_view(name));
    const int rc = vid.step();
    const std::int64_t found = rc == SQLITE_ROW ? vid.int64(0) : rc == SQLITE_DONE ? 0 : -1;
    // A statement left on its row would keep a read transaction open in the idle connection,
    // holding an old view and hindering WAL checkpoints. The other queries reset for the same
    // reason.
    vid.reset();
    return found;
  }
};

ArchiveQueries::ArchiveQueries(std::string path) : path_(std::move(path)) {}

ArchiveQueries::~ArchiveQueries() = default;

std::unique_ptr<ArchiveQueries::Connection> ArchiveQueries::take() {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    generation = generation_;
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->generation == generation) return c;
    }
  }
  // Opened outside lock_ so that other callers need not wait. If reset comes in between, this
  // connection carries the old generation and give_back drops it.
  auto c = std::make_unique<Connection>();
  c->generation = generation;
  if (!c->open(path_)) return nullptr;
  return c;
}

void ArchiveQueries::give_back(std::unique_ptr<Connection> connection) {
  std::lock_guard guard(lock_);
  // A connection from before a reset may still read the replaced file, so it is closed instead of
  // pooled, as is one that finds eight already idle.
  if (connection->generation == generation_ && idle_.size() < 8) {
    idle_.push_back(std::move(connection));
  }
}

void ArchiveQueries::reset() {
  // Declared before the guard and so destroyed after it: the old connections close once lock_ is
  // free.
  std::vector<std::unique_ptr<Connection>> gone;
  std::lock_guard guard(lock_);
  ++generation_;
  gone.swap(idle_);
}

std::unique_ptr<ArchiveQueries::Connection> ArchiveQueries::series(const std::string &name,
                                                                   std::int64_t *vid, int *result) {
  auto c = take();
  if (!c) {
    *result = VAR_ERR_RPC;
    return nullptr;
  }
  *vid = c->find(name);
  if (*vid > 0) return c;
  *result = *vid == 0 ? VAR_ERR_NOT_FOUND : VAR_ERR_RPC;
  give_back(std::move(c));
  return nullptr;
}

AtAnswer ArchiveQueries::at(const std::string &name, std::int64_t time_ns) {
  AtAnswer answer;
  std::int64_t vid = 0;
  auto c = series(name, &vid, &answer.result);
  if (!c) return answer;
  {
    Statement &q = c->at;
    q.reset();
    q.bind(1, vid);
    q.bind(2, time_ns);
    const int rc = q.step();
    // A row leaves result at its initial 0; only a missing row or a failure sets a code.
    if (rc == SQLITE_ROW) {
      answer.time_ns = q.int64(0);
      answer.type = static_cast<int>(q.int64(1));
      answer.value = q.text(2);
    } else {
      answer.result = rc == SQLITE_DONE ? VAR_ERR_NOT_FOUND : VAR_ERR_RPC;
    }
    q.reset();
  }
  give_back(std::move(c));
  return answer;
}

RangeAnswer ArchiveQueries::range(const std::string &name, std::int64_t from_ns, std::int64_t to_ns,
                                  int points, int limit) {
  RangeAnswer answer;
  std::int64_t vid = 0;
  auto c = series(name, &vid, &answer.result);
  if (!c) return answer;
  int rc = SQLITE_DONE;
  {
    Statement &q = c->last_type;
    q.reset();
    q.bind(1, vid);
    if ((rc = q.step()) == SQLITE_ROW) answer.type = static_cast<int>(q.int64(0));
    q.reset();
  }
  const std::int64_t span = to_ns - from_ns + 1;
  // The span counts both ends and the width is rounded up, so the buckets cover the range without
  // exceeding points. For 0 to 99 and 3 points, (100 + 2) / 3 = 34, with buckets at 0, 34 and 68.
  const std::int64_t width = points > 0 ? (span + points - 1) / points : 0;
  int tier = -1;
  for (std::size_t i = 0; i < kTierSeconds.size(); ++i) {
    // Steps grow along the array, so the last match is the coarsest tier that fits. One hour in 60
    // points gives a width of 60 s and 1 ns, which selects the 60 s tier.
    if (points > 0 && kTierSeconds[i] * kNanosPerSecond <= width) tier = static_cast<int>(i);
  }
  if (tier < 0) {
    // Raw samples, or buckets from them.
    Statement &q = c->raw;
    q.reset();
    q.bind(1, vid);
    q.bind(2, from_ns);
    q.bind(3, to_ns);
    // One row beyond the limit is asked for: if it comes, its time becomes next_ns and it is not
    // returned. For buckets, -1 means no limit to SQLite.
    q.bind(4, static_cast<std::int64_t>(points > 0 ? -1 : limit + 1));
    if (points == 0) answer.points.reserve(static_cast<std::size_t>(limit));
    std::map<std::int64_t, Fold> buckets;
    while ((rc = q.step()) == SQLITE_ROW) {
      const std::int64_t t = q.int64(0);
      if (points == 0) {
        if (static_cast<int>(answer.points.size()) == limit) {
          answer.next_ns = t;
          break;
        }
        Point &p = answer.points.emplace_back();
        p.time_ns = t;
        p.samples = 1;
        p.skipped = static_cast<std::int32_t>(std::min<std::int64_t>(q.int64(3), INT32_MAX));
        p.min = p.max = p.mean = q.type(2) != SQLITE_NULL ? q.real(2) : kNaN;
        p.last = q.text(1);
        continue;
      }
      // Only buckets that receive a sample exist, so gaps yield no point, and the map keeps them
      // in time order.
      Fold &b = buckets[(t - from_ns) / width];
      ++b.n;
      b.skipped += q.int64(3);
      if (q.type(2) != SQLITE_NULL) b.add_numbers(1, q.real(2), q.real(2), q.real(2));
      b.add_last(t, q.text(1));
    }
    q.reset();
    for (const auto &[index, b] : buckets)
      answer.points.push_back(b.point(from_ns + index * width));
  } else {
    const std::int64_t step = kTierSeconds[static_cast<std::size_t>(tier)] * kNanosPerSecond;
    // A whole number of steps; the microsecond that the request's times
    // are widened by (and the range's own end) does not make it one more.
    const std::int64_t wide = std::max<std::int64_t>(1, (width - 1000 + step - 1) / step) * step;
    Statement &q = c->summaries;
    q.reset();
    q.bind(1, static_cast<std::int64_t>(tier));
    q.bind(2, vid);
    // Slots are read whole: with a 10 s step, a range from 25 s starts at slot 2 and takes in
    // values from 20 s on.
    q.bind(3, from_ns / step);
    q.bind(4, to_ns / step);
    std::map<std::int64_t, Fold> buckets;
    while ((rc = q.step()) == SQLITE_ROW) {
      // wide is a multiple of step, so no slot straddles two buckets. With a step of 10 s and wide
      // 30 s, slot 7 starts at 70 s and falls into bucket 2, which starts at 60 s.
      Fold &b = buckets[q.int64(0) * step / wide];
      b.n += q.int64(1);
      // A slot without numbers may hold NULL in mn, mx and sm, which must not enter the bounds.
      if (q.int64(2) > 0) b.add_numbers(q.int64(2), q.real(3), q.real(4), q.real(5));
      b.skipped += q.int64(6);
      b.add_last(q.int64(7), q.text(8));
    }
    q.reset();
    for (const auto &[index, b] : buckets) answer.points.push_back(b.point(index * wide));
  }
  // SQLITE_ROW is no failure here: it remains when the raw loop stops at its limit. After a real
  // failure the points gathered so far are dropped, so a partial range is not taken for a full
  // one.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    answer = RangeAnswer{};
    answer.result = VAR_ERR_RPC;
  }
  give_back(std::move(c));
  return answer;
}

}  // namespace varstore::vard::history
