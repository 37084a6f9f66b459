// The archive's speed, each beside its baseline in the same run:
//  - archiving: ArchiveDatabase::write (samples, series and summaries) beside
//    SQLite's own bulk insert of the same rows into a table of the same key;
//  - the last hour of one variable written 10 times a second, raw;
//  - a day of 100 variables in 500 buckets each;
//  - handle writes (ipvar_seti) in a library host with the archiver on
//    beside the same writes with it off.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_database.h"
#include "archive_query.h"
#include "archiver.h"
#include "procedure_call.h"
#include "varstore/varstore.h"

namespace {

using varstore::vard::history::ArchiveDatabase;
using varstore::vard::history::ArchiveQueries;
using varstore::vard::history::Sample;

// Times in this benchmark are nanoseconds since the epoch, so spans are written as multiples of
// this.
constexpr std::int64_t kSecond = 1000000000;
// Both write benchmarks take this many rows per iteration, so their times per iteration compare
// directly.
constexpr int kBatch = 8192;
constexpr int kVariables = 100;

// mkdtemp fills in the pattern in place and returns a pointer to this local array; the return
// value copies it into a string before the array goes. The caller removes the folder.
std::string temp_folder() {
  char pattern[] = "/tmp/history-bench-XXXXXX";
  return mkdtemp(pattern);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Batches of samples of kVariables integer variables, times increasing.
class Samples {
 public:
  explicit Samples(std::int64_t start, std::int64_t step) : t_(start), step_(step) {
    for (int v = 0; v < kVariables; ++v) names_.push_back("motor_" + std::to_string(v));
  }
  // Deals samples round-robin over the variables. i_ runs on across calls: 8192 rows are 81 full
  // steps and 92 samples more, so the second batch starts at motor_92 with the time the first
  // ended on. No pair of variable and time repeats, which the baseline's primary key relies on.
  // The reference is to batch_, which the next call overwrites.
  const std::vector<Sample> &next(int n) {
    batch_.resize(static_cast<std::size_t>(n));
    for (Sample &s : batch_) {
      s.name = names_[static_cast<std::size_t>(i_ % kVariables)];
      s.type = VAR_TYPE_INT;
      // A variable's turn comes every 100 samples, so its value moves by 100 (modulo 10000) and
      // two successive samples of it differ.
      s.value = std::to_string(i_ % 10000);
      s.time_ns = t_;
      ++i_;
      // Samples 0 to 99 share the start time, 100 to 199 have start + step, and so on.
      if (i_ % kVariables == 0) t_ += step_;
    }
    return batch_;
  }

 private:
  std::vector<std::string> names_;
  std::vector<Sample> batch_;
  std::int64_t t_, step_;
  std::int64_t i_ = 0;
};

std::unique_ptr<ArchiveDatabase> fresh_archive(const std::string &folder) {
  auto opened = ArchiveDatabase::open(folder + "/var.dat.history");
  if (!opened.database) std::fprintf(stderr, "history_bench: %s\n", opened.error.c_str());
  // The database is a member of a local, which a return does not move by itself; the unique_ptr
  // needs the explicit move.
  return std::move(opened.database);
}

void BM_ArchiveWrite(benchmark::State &state) {
  const std::string folder = temp_folder();
  auto db = fresh_archive(folder);
  Samples samples(now_ns(), kSecond / 10);
  std::uint64_t written = 0;
  for (auto _ : state) {
    std::uint64_t n = 0;
    // Making the batch is timed here and in the baseline alike, so it weighs on both figures.
    if (db->write(samples.next(kBatch), &n) != SQLITE_OK) state.SkipWithError("write failed");
    // Items are counted from what write reports through n, not from the batch size.
    written += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(written));
  // Close the archive before its folder is deleted.
  db.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ArchiveWrite)->Unit(benchmark::kMillisecond)->MinTime(2);

// The baseline: the same rows, one transaction per batch, into one table of
// the samples' key with SQLite's settings of the archive (WAL, NORMAL).
void BM_SqliteBulkInsert(benchmark::State &state) {
  const std::string folder = temp_folder();
  sqlite3 *db = nullptr;
  sqlite3_open((folder + "/bulk.db").c_str(), &db);
  // WITHOUT ROWID keeps the rows in the primary key's own tree, so an insert updates one tree and
  // no separate index.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE samples(vid "
               "INTEGER NOT NULL, t INTEGER NOT NULL, type INTEGER NOT NULL, value TEXT NOT NULL, "
               "num REAL, skipped INTEGER NOT NULL, PRIMARY KEY(vid, t)) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *insert = nullptr;
  // Prepared once, outside the loop, so parsing the SQL is not part of the figure.
  sqlite3_prepare_v2(db, "INSERT INTO samples VALUES(?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  Samples samples(now_ns(), kSecond / 10);
  std::int64_t rows = 0;
  for (auto _ : state) {
    const auto &batch = samples.next(kBatch);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Sample &s : batch) {
      // Drops the six characters of "motor_": motor_42 becomes vid 43.
      sqlite3_bind_int64(insert, 1, std::stoi(s.name.substr(6)) + 1);
      sqlite3_bind_int64(insert, 2, s.time_ns);
      sqlite3_bind_int64(insert, 3, s.type);
      sqlite3_bind_text(insert, 4, s.value.data(), static_cast<int>(s.value.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 5, std::strtod(s.value.c_str(), nullptr));
      sqlite3_bind_int64(insert, 6, 0);
      sqlite3_step(insert);
      // A stepped statement must be reset before it can be bound again; every parameter is then
      // bound anew.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    rows += kBatch;
  }
  state.SetItemsProcessed(rows);
  // sqlite3_close refuses a connection that still has an unfinalized statement.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SqliteBulkInsert)->Unit(benchmark::kMillisecond)->MinTime(2);

// An archive of `variables` variables, `per_second` samples a second each,
// over the `seconds` up to now.
struct Filled {
  std::string folder;
  std::unique_ptr<ArchiveQueries> queries;
  std::int64_t end = 0;
  // Writes the whole archive, closes the writer, and only then opens the queries on the same path.
  Filled(int variables, double per_second, std::int64_t seconds) : folder(temp_folder()) {
    auto db = fresh_archive(folder);
    end = now_ns();
    // 10 a second gives a step of 0.1 s, and 0.1 a second gives 10 s.
    const auto step = static_cast<std::int64_t>(kSecond / per_second);
    std::vector<Sample> batch;
    for (std::int64_t t = end - seconds * kSecond; t < end; t += step) {
      for (int v = 0; v < variables; ++v) {
        batch.push_back({"motor_" + std::to_string(v), VAR_TYPE_DOUBLE,
                         std::to_string(static_cast<double>(t % 1000000) / 1000.0), t, 0, false});
      }
      // Checked after a full time step, so a batch can pass kBatch: with 100 variables it is
      // written at 8200 rows.
      if (batch.size() >= kBatch) {
        std::uint64_t n = 0;
        db->write(batch, &n);
        batch.clear();
      }
    }
    // The rest that never reached a full batch, such as the last 6464 of 72000 samples.
    std::uint64_t n = 0;
    db->write(batch, &n);
    db.reset();
    queries = std::make_unique<ArchiveQueries>(folder + "/var.dat.history");
  }
  ~Filled() {
    queries.reset();
    std::filesystem::remove_all(folder);
  }
};

void BM_LastHourOfOneVariableAt10PerSecond(benchmark::State &state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the two hours are written once, before timing starts. The hour asked for is the later
  // half.
  static Filled filled(1, 10, 2 * 3600);
  std::size_t points = 0;
  for (auto _ : state) {
    // Every sample of the hour, piece after piece as a client asks.
    std::int64_t from = filled.end - 3600 * kSecond;
    points = 0;
    for (;;) {
      const auto answer = filled.queries->range("motor_0", from, filled.end, 0,
                                                varstore::vard::history::kMaxPoints);
      points += answer.points.size();
      // next_ns is where the following piece begins; zero ends the range.
      if (answer.next_ns == 0) break;
      from = answer.next_ns;
    }
    benchmark::DoNotOptimize(points);
  }
  // points restarts in each iteration, so this is the count of one pass, not a total.
  state.counters["samples"] = static_cast<double>(points);
}
BENCHMARK(BM_LastHourOfOneVariableAt10PerSecond)->Unit(benchmark::kMillisecond);

void BM_DayOf100VariablesIn500Buckets(benchmark::State &state) {
  // Each variable gets 8640 samples, about 17 for each of its 500 buckets.
  static Filled filled(kVariables, 0.1, 86400);
  std::size_t points = 0;
  for (auto _ : state) {
    points = 0;
    // One iteration is 100 queries, so the reported time is for the whole set.
    for (int v = 0; v < kVariables; ++v) {
      points += filled.queries
                    ->range("motor_" + std::to_string(v), filled.end - 86400 * kSecond, filled.end,
                            500, 0)
                    .points.size();
    }
    benchmark::DoNotOptimize(points);
  }
  state.counters["buckets"] = static_cast<double>(points);
}
BENCHMARK(BM_DayOf100VariablesIn500Buckets)->Unit(benchmark::kMillisecond);

// A library host in this process, with the archiver on or off.
void BM_HandleWrites(benchmark::State &state) {
  const bool archive = state.range(0) != 0;
  const std::string folder = temp_folder();
  // Set before the library starts, with any inherited values replaced, so that this run keeps to
  // its own folder.
  setenv("VARSTORE_RPC_ENDPOINT", ("ipc://" + folder + "/rpc").c_str(), 1);
  setenv("VARSTORE_EVENTS_ENDPOINT", ("ipc://" + folder + "/events").c_str(), 1);
  setenv("VARSTORE_SETTINGS", (folder + "/settings.ini").c_str(), 1);
  setenv("VARSTORE_TRACE_LEVEL", "-1", 1);
  var_init();
  var_load((folder + "/var.dat").c_str());
  var_info info{};
  std::snprintf(info.name, sizeof(info.name), "speed");
  std::snprintf(info.initval, sizeof(info.initval), "0");
  create_var(&info);
  ipvar *handle = get_ipvar(info.id);
  // Bound with the archiver off as well, so that the two runs differ in the archiver alone.
  varstore::vard::bind_procedures();
  std::unique_ptr<varstore::vard::history::Archiver> archiver;
  if (archive) {
    std::string error;
    archiver = varstore::vard::history::Archiver::start({}, folder + "/var.dat", &error);
    // After SkipWithError the loop below runs no iterations, but the teardown still does, hence
    // its check for an archiver.
    if (!archiver) state.SkipWithError(error.c_str());
  }
  int value = 0;
  // Each write stores a new value through the handle, with no lookup by name or id.
  for (auto _ : state) ipvar_seti(handle, ++value);
  state.SetItemsProcessed(state.iterations());
  if (archiver) {
    // Draining comes after the loop, so the figure holds what archiving costs the writer, not the
    // time to finish the backlog.
    archiver->drain(std::chrono::seconds(30));
    archiver->store_stopping();
  }
  varstore::vard::unbind_procedures();
  var_deinit();
  // The archiver object outlives var_deinit but must go before the folder that holds its files.
  archiver.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_HandleWrites)->Arg(0)->Arg(1)->ArgName("archive")->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
