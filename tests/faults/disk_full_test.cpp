// A save onto a full disk: var_save reports the failure, the old file stays
// whole, the changes stay pending (the next save writes again), and the
// first save after space returns writes them all.  A journal on a full disk:
// the failure is said once, the store goes on in memory and the journal
// catches up when space returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/library.h"
#include "common/variable_file.h"
#include "companion/trace.h"
#include "fake_world.h"
#include "full_disk.h"
#include "persist/journal_format.h"
#include "store/registry.h"
#include "test_env.h"
#include "varstore/varstore.h"

namespace {

using faults::DiskKind;
using faults::FullDisk;

// The tests save a good state, break the disk, go on changing values, and then compare file
// contents and count trace lines before loading files back. The disk is a tmpfs or a shim that
// makes writes or flushes fail. JournalOnFullDisk reuses the teardown and break_disk() of
// SaveOnFullDisk, but has its own setup because the journal setting must be in place before
// var_init(). read_bytes() gives an empty string when a file cannot be opened, so a missing file
// fails the comparisons instead of stopping the test.
std::string read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number of records of a whole variable file, or -1.
int whole_file_records(const std::string &bytes) {
  namespace common = varstore::common;
  // The size is checked first because decoding reads a full header from the buffer.
  if (bytes.size() < common::kFileHeaderSize) return -1;
  const common::FileHeader header =
      common::decode_file_header(reinterpret_cast<const unsigned char *>(bytes.data()));
  // A negative count is rejected before a size is worked out from it. The exact size match then
  // refuses both a cut-off file and one with extra bytes at its end.
  if (header.version != VAR_FILE_VERSION || header.count < 0 ||
      bytes.size() != common::whole_file_size(header.count))
    return -1;
  return header.count;
}

int count_lines(int level, const std::string &part) {
  auto lines = FakeWorld::get().lines_at(level);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(part) != std::string::npos;
  }));
}

std::vector<std::string> folder_entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the result be compared with a plain list.
  std::sort(names.begin(), names.end());
  return names;
}

// With kFull and kNearlyFull the writes themselves run out of room; with kFlushFails they go
// through and the sync after them fails.
enum class Fault { kFull, kNearlyFull, kFlushFails };

struct DiskCase {
  DiskKind kind;
  Fault fault;
  const char *name;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes.
void PrintTo(const DiskCase &c, std::ostream *out) {
  *out << c.name;
}

const DiskCase kCases[] = {
    {DiskKind::kTmpfs, Fault::kFull, "tmpfs_full"},
    {DiskKind::kTmpfs, Fault::kNearlyFull, "tmpfs_nearly_full"},
    {DiskKind::kShim, Fault::kFull, "shim_full"},
    {DiskKind::kShim, Fault::kNearlyFull, "shim_nearly_full"},
    {DiskKind::kShim, Fault::kFlushFails, "shim_flush_fails"},
};

class SaveOnFullDisk : public LibraryTest, public ::testing::WithParamInterface<DiskCase> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    disk_ = std::make_unique<FullDisk>(GetParam().kind, path("disk"));
    // A skip here leaves out the test body, but TearDown() still runs.
    if (!disk_->ready()) GTEST_SKIP() << "no tmpfs here: " << disk_->why_not();
    file_ = disk_->folder() + "/var.dat";
    ASSERT_EQ(var_init(), VAR_OK);
    // The load fails because there is no file yet, but it still sets the path that later
    // var_save() calls write to.
    ASSERT_EQ(var_load(file_.c_str()), VAR_ERR_OPEN);  // a first start
  }
  void TearDown() override {
    // The library stops before the disk goes away, since stopping can still save into that folder.
    var_deinit();
    disk_.reset();
    LibraryTest::TearDown();
  }

  void break_disk() {
    switch (GetParam().fault) {
      case Fault::kFull:
        disk_->fill(0);
        break;
      case Fault::kNearlyFull:
        disk_->fill(8192);  // room for the first records of the new file, not for all
        break;
      case Fault::kFlushFails:
        disk_->fail_flush();
        break;
    }
  }

  // A saved file of 20 persisted variables, then changes that make the next
  // file about 20 KB.
  std::string save_then_change() {
    for (int i = 0; i < 20; ++i) make(("v" + std::to_string(i)).c_str(), "1", 1);
    EXPECT_EQ(var_save(), VAR_OK);
    std::string saved = read_bytes(file_);
    EXPECT_EQ(whole_file_records(saved), 20);
    // Nothing from here on is saved: 20 changed values and 40 new variables make 60 pending
    // records, against 20 in the returned bytes.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(set_var(("v" + std::to_string(i)).c_str(), "2"), VAR_OK);
    std::string long_text(200, 'x');
    for (int i = 0; i < 40; ++i) make(("w" + std::to_string(i)).c_str(), long_text.c_str(), 1);
    return saved;
  }

  std::vector<std::string> expected_entries() const {
    // The filler file takes up the space on a tmpfs and is gone again after free_space(). The
    // names are in the sorted order that folder_entries() gives.
    if (GetParam().kind == DiskKind::kTmpfs) return {".filler", "var.dat", "var.dat.lock"};
    return {"var.dat", "var.dat.lock"};
  }

  std::unique_ptr<FullDisk> disk_;
  std::string file_;
};

TEST_P(SaveOnFullDisk, FailsKeepsTheOldFileAndSavesOnceThereIsRoom) {
  std::string saved = save_then_change();
  break_disk();

  // The first, successful save has already left such lines, so attempts are counted from here.
  int tries_before = count_lines(4, "save var file.");
  int rc = var_save();
  EXPECT_TRUE(rc == VAR_ERR_FILE || rc == VAR_ERR_OPEN) << rc;
  EXPECT_EQ(read_bytes(file_), saved) << "the old file must stay whole";
  EXPECT_EQ(folder_entries(disk_->folder()), expected_entries()) << "no temporary file is left";
  EXPECT_TRUE(GetVarManage()->dirty()) << "the changes stay pending";
  EXPECT_GE(count_lines(1, "write file"), 1) << "the failure is traced";

  // Still no room: the next save tries again, and fails again.
  rc = var_save();
  EXPECT_TRUE(rc == VAR_ERR_FILE || rc == VAR_ERR_OPEN) << rc;
  // Two more attempts, one for each failed call: a failed save must not make the next one believe
  // there is nothing to write.
  EXPECT_EQ(count_lines(4, "save var file."), tries_before + 2);
  EXPECT_EQ(read_bytes(file_), saved);

  // The library goes on working meanwhile.
  EXPECT_EQ(set_var("v0", "3"), VAR_OK);
  char value[VAR_TEXT_SIZE];
  ASSERT_EQ(get_var("v0", value), VAR_OK);
  EXPECT_STREQ(value, "3");

  disk_->free_space();
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_FALSE(GetVarManage()->dirty());
  EXPECT_EQ(whole_file_records(read_bytes(file_)), 60);
  EXPECT_EQ(folder_entries(disk_->folder()), (std::vector<std::string>{"var.dat", "var.dat.lock"}));

  // What was saved loads back.
  var_deinit();
  ASSERT_EQ(var_init(), VAR_OK);
  ASSERT_EQ(var_load(file_.c_str()), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), 60);
  ASSERT_EQ(get_var("v0", value), VAR_OK);
  EXPECT_STREQ(value, "3");
  ASSERT_EQ(get_var("v19", value), VAR_OK);
  EXPECT_STREQ(value, "2");
  ASSERT_EQ(get_var("w39", value), VAR_OK);
  EXPECT_EQ(std::string(value), std::string(200, 'x'));
}

TEST_P(SaveOnFullDisk, StoppingOnAFullDiskKeepsTheOldFile) {
  std::string saved = save_then_change();
  break_disk();
  EXPECT_EQ(var_deinit(), VAR_OK);  // its own save fails
  EXPECT_EQ(read_bytes(file_), saved);
  EXPECT_GE(count_lines(1, "write file"), 1);
  // Room returns only after the library has stopped, so the pending changes are lost and the load
  // below finds 20 variables, not 60.
  disk_->free_space();
  ASSERT_EQ(var_init(), VAR_OK);
  ASSERT_EQ(var_load(file_.c_str()), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), 20);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SaveOnFullDisk, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The values the intact records of a journal file give, by id.
std::map<int32_t, std::string> journal_values(const std::string &bytes) {
  std::map<int32_t, std::string> values;
  journal_format::Header header;
  if (journal_format::decode_header(bytes, &header) != journal_format::HeaderCheck::kOk)
    return values;
  // Later records overwrite earlier ones, so the map ends with the newest value of each id. A
  // definition counts with its initial value, whose length is bounded in case the field has no
  // terminator.
  journal_format::read_records(bytes, [&](const JournalEntry &e) {
    values[e.id] = e.definition
                       ? std::string(e.info.initval, strnlen(e.info.initval, VAR_TEXT_SIZE))
                       : e.value;
  });
  return values;
}

// Checks every 5 ms for about 30 seconds. The condition runs at least once and again on each
// round, so one with side effects repeats them.
template <typename Condition>
bool wait_until(Condition &&condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const DiskCase kJournalCases[] = {
    {DiskKind::kTmpfs, Fault::kFull, "tmpfs_full"},
    {DiskKind::kShim, Fault::kFull, "shim_full"},
    {DiskKind::kShim, Fault::kFlushFails, "shim_flush_fails"},
};

class JournalOnFullDisk : public SaveOnFullDisk {
 protected:
  void SetUp() override {
    // Calls the base setup directly, because SaveOnFullDisk::SetUp() would run var_init() before
    // the journal is switched on.
    LibraryTest::SetUp();
    FakeWorld::get().put_setting("var", "journal", "on");
    disk_ = std::make_unique<FullDisk>(GetParam().kind, path("disk"));
    if (!disk_->ready()) GTEST_SKIP() << "no tmpfs here: " << disk_->why_not();
    file_ = disk_->folder() + "/var.dat";
    ASSERT_EQ(var_init(), VAR_OK);
    ASSERT_EQ(var_load(file_.c_str()), VAR_ERR_OPEN);
  }
  // Gives all five variables the same text, such as "k7". A failed assertion leaves only this
  // function, not the test that called it.
  static void write_all(int k) {
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(set_var(("v" + std::to_string(i)).c_str(), ("k" + std::to_string(k)).c_str()),
                VAR_OK);
  }
};

TEST_P(JournalOnFullDisk, IsSaidOnceTheStoreGoesOnAndTheJournalCatchesUp) {
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(make(("v" + std::to_string(i)).c_str(), "0", 1));
  ASSERT_EQ(var_save(), VAR_OK);
  break_disk();
  const char *said = "changes are kept in memory";
  int k = 0;
  // A journal failure shows only when there is something to write, so each round writes new
  // values; k keeps growing so that no round repeats an earlier one.
  ASSERT_TRUE(wait_until([&] {
    write_all(++k);
    return count_lines(1, said) >= 1;
  })) << "the failing journal is not reported";
  // Many more groups fail; the failure is said once.
  for (int n = 0; n < 20; ++n) {
    write_all(++k);
    // The pauses spread the rounds over at least 300 ms, so the journal meets the failure
    // repeatedly and not as one batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_EQ(count_lines(1, said), 1);
  EXPECT_EQ(count_lines(1, "remote writes of persisted values and definitions are refused"), 1)
      << "the log says what writers meet";
  // Nothing is written meanwhile: still, no recovery is claimed while the
  // disk is full (bytes whose sync failed are not on disk).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count_lines(1, "written again"), 0);
  char value[VAR_TEXT_SIZE];
  ASSERT_EQ(get_var("v3", value), VAR_OK);
  EXPECT_EQ(value, "k" + std::to_string(k)) << "the store goes on in memory";

  disk_->free_space();
  const std::string last = "k" + std::to_string(k);
  // No value is set after the space returns, so the journal has to recover by itself, without a
  // new write to prompt it.
  ASSERT_TRUE(wait_until([&] { return count_lines(1, "written again") == 1; }))
      << "the journal does not recover";
  std::map<int32_t, std::string> recorded =
      journal_values(read_bytes(varstore::common::journal_path(file_)));
  // An id missing from the journal reads as an empty string here and fails the comparison.
  for (int id : ids) EXPECT_EQ(recorded[id], last) << "id " << id << ": the journal caught up";

  // A crash now leaves files that bring every value back.
  std::filesystem::create_directories(path("after"));
  // Copied while the library is still running, since var_deinit() may save and the copies must
  // show only what a crash would leave. The empty suffix stands for var.dat itself.
  for (const char *suffix : {"", varstore::common::kJournalSuffix})
    std::filesystem::copy_file(file_ + suffix, path("after/var.dat") + suffix);
  var_deinit();
  ASSERT_EQ(var_init(), VAR_OK);
  ASSERT_EQ(var_load(path("after/var.dat").c_str()), VAR_OK);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(get_var(("v" + std::to_string(i)).c_str(), value), VAR_OK);
    EXPECT_EQ(value, last) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, JournalOnFullDisk, ::testing::ValuesIn(kJournalCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
