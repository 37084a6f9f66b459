// Saves that cannot reach the file: the result, the trace lines, the old file
// and the pending changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "var_file_bytes.h"

namespace {

namespace fs = std::filesystem;
using varfile::file_bytes;
using varfile::read_file;
using varfile::record;

// Makes saves fail in two ways: a regular file standing where a folder is needed stops the open,
// and a lowered file size limit stops the write. A var_load that returns VAR_ERR_OPEN still sets
// the path of later saves, and the tests use this to aim at an unreachable file. They then compare
// the result code, the trace, the bytes on disk and the dirty flag. The trace is shared, so it is
// reset just before the call under test.
const std::string kSaveCfg = "CVarManage::SaveCfg";

// Files of the process may not grow past a few bytes while it lives, as on a
// full disk.
class FileSizeLimit {
 public:
  // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. The signal is
  // ignored before the limit drops, so the write fails with an error instead.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    // Only the soft limit is lowered; lowering the hard one could not be undone without privilege.
    small.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  // The limit goes back first, so the default signal action never meets the small limit.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

class SaveFailureTest : public VarFileTest {
 protected:
  static size_t files_in(const fs::path &folder) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
  }
};

TEST_F(SaveFailureTest, FileThatCannotBeOpenedStaysPendingUntilItCan) {
  // A folder cannot be made where a regular file stands.
  varfile::write_file("blocker", "plain");
  ASSERT_EQ(var_load("blocker\\sub\\var.dat"), VAR_ERR_OPEN);
  make("v", "1", 1);
  // Both attempts fail alike, but only the first reports the error and its reason; the second
  // traces just the start of the save.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FakeWorld::get().reset();
    EXPECT_EQ(var_save(), VAR_ERR_OPEN);
    EXPECT_EQ(FakeWorld::get().lines_at(4), std::vector<std::string>{"save var file."});
    if (attempt == 0) {
      expect_reports({{2, kSaveCfg, "open file blocker\\sub\\var.dat error."}});
      EXPECT_EQ(
          FakeWorld::get().lines_at(3),
          std::vector<std::string>{"save var file blocker\\sub\\var.dat failed: Not a directory."})
          << "the system's reason";
    } else {
      expect_reports({});  // the same failure again is not said again
    }
    EXPECT_TRUE(GetVarManage()->dirty());
  }
  EXPECT_EQ(read_file("blocker"), "plain");

  // With the blocker gone the save can make both folders. The change kept pending by the failures
  // is written without being set again.
  fs::remove("blocker");
  FakeWorld::get().reset();
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(FakeWorld::get().lines_at(4),
            (std::vector<std::string>{"save var file.",
                                      "save var file blocker\\sub\\var.dat works again."}));
  EXPECT_EQ(read_file("blocker/sub/var.dat"), file_bytes({record("v", "1", 101, 1)}));
  EXPECT_FALSE(GetVarManage()->dirty());
  FakeWorld::get().reset();
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_TRUE(FakeWorld::get().lines().empty());
}

TEST_F(SaveFailureTest, FailedWriteLeavesTheOldFileWhole) {
  for (int i = 0; i < 10; ++i) make(("v" + std::to_string(i)).c_str(), "old", 1);
  ASSERT_EQ(var_save(), VAR_OK);
  const std::string before = read_file("var.dat");
  // 8 bytes of header and 10 records of 328 make 3288, so the limit of 1000 below must stop the
  // write.
  ASSERT_EQ(before.size(), 8 + 10 * sizeof(var_info));
  set_var("v3", "new");
  {
    FileSizeLimit limit(1000);
    FakeWorld::get().reset();
    EXPECT_EQ(var_save(), VAR_ERR_FILE);
  }
  expect_reports({{1, kSaveCfg, "write file var.dat error."}});
  EXPECT_EQ(read_file("var.dat"), before);
  EXPECT_EQ(files_in(dir_), 1u) << "the temporary file stayed";
  EXPECT_TRUE(GetVarManage()->dirty());

  ASSERT_EQ(var_save(), VAR_OK);
  auto records = varfile::parse(read_file("var.dat"));
  ASSERT_TRUE(records.has_value());
  // Ids are given in order of making and records are saved by id, so index 3 is v3.
  EXPECT_STREQ((*records)[3].initval, "new");
  EXPECT_FALSE(GetVarManage()->dirty());
}

TEST_F(SaveFailureTest, ClearFreesTheVariablesWhenItsSaveFails) {
  varfile::write_file("blocker", "plain");
  varfile::write_file("other.dat", file_bytes({record("theirs", "9", 7)}));

  // Loading another file.
  ASSERT_EQ(var_load("blocker\\a.dat"), VAR_ERR_OPEN);
  make("lost", "1", 1);
  FakeWorld::get().reset();
  // The load first tries to save "lost" to the unreachable path, then clears the registry although
  // that save failed.
  ASSERT_EQ(var_load("other.dat"), VAR_OK);
  expect_reports({{2, kSaveCfg, "open file blocker\\a.dat error."}});
  EXPECT_EQ(FakeWorld::get().lines_at(4),
            (std::vector<std::string>{"save var file.", "read var file.",
                                      "read var:7 name:theirs initval:9"}));
  EXPECT_EQ(get_var_id("lost"), 0);
  EXPECT_EQ(get_var_list(nullptr), 1);
  EXPECT_FALSE(GetVarManage()->dirty());

  // A write that fails inside the clear of a load.
  make("also_lost", "1", 1);
  {
    // The pending save holds "theirs" and "also_lost", 8 + 2 * 328 = 664 bytes, so 100 is too few.
    // Reading other.dat is not affected, as the limit applies only to writes.
    FileSizeLimit limit(100);
    FakeWorld::get().reset();
    ASSERT_EQ(var_load("other.dat"), VAR_OK);
  }
  expect_reports({{1, kSaveCfg, "write file other.dat error."}});
  EXPECT_EQ(read_file("other.dat"), file_bytes({record("theirs", "9", 7)}));
  EXPECT_EQ(get_var_id("also_lost"), 0);

  // Stopping.
  ASSERT_EQ(var_load("blocker\\b.dat"), VAR_ERR_OPEN);
  make("gone", "1", 1);
  FakeWorld::get().reset();
  // Stopping drops the variables even when its save fails, so the next start finds an empty
  // registry.
  var_deinit();
  expect_reports({{2, kSaveCfg, "open file blocker\\b.dat error."}});
  var_init();
  EXPECT_EQ(get_var_list(nullptr), 0);
}

}  // namespace
