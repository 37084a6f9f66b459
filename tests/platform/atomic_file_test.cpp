// Atomic replacement in both of its ways (an unnamed file, and the fixed
// temporary name that serves where unnamed files are refused): whole content,
// modes, the errno of a failure, stale temporary files, concurrent writers.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using varstore::platform::ReplacementWay;

// Replaces files in a fresh temporary folder and looks at the content, the mode and the number of
// entries left there. The parameterized tests run once for each ReplacementWay, so both ways must
// give the same visible result. Most go through save(), which opens a File for replacing, writes
// and commits; the target takes the new content only at the commit. The last test covers the
// making of folders and the errno that the file layer passes on.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries only: the target is one, and a folder is one whatever it holds.
int entries(const fs::path &dir) {
  return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// The mask drops the file type bits, so the result compares directly with values such as 0644. A
// failed stat leaves the zeroed struct and gives 0.
mode_t mode_of(const fs::path &p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Replaces target with content through a File, the way the library saves.
varstore::platform::FileStatus save(const std::string &target, const std::string &content,
                                    ReplacementWay way) {
  varstore::platform::File file;
  file.set_replacement_way(way);
  if (file.open(target.c_str(), varstore::platform::FileMode::kReplace) !=
      varstore::platform::FileStatus::kOk)
    return varstore::platform::FileStatus::kOpenFailed;
  if (file.write(content.data(), content.size()) != varstore::platform::FileStatus::kOk)
    return varstore::platform::FileStatus::kWriteFailed;
  return file.commit();
}

// The test framework builds a new fixture for each test, so entry counts start from an empty
// folder.
class AtomicFileTest : public ::testing::TestWithParam<ReplacementWay> {
 protected:
  test_support::TempDir dir_{"varstore-atomic"};
};

INSTANTIATE_TEST_SUITE_P(Ways, AtomicFileTest,
                         ::testing::Values(ReplacementWay::kAnonymous, ReplacementWay::kFixedName),
                         [](const auto &info) {
                           return info.param == ReplacementWay::kAnonymous ? "Anonymous"
                                                                           : "FixedName";
                         });

TEST_P(AtomicFileTest, ReplacesWholeKeepsTheModeAndLeavesNothingBeside) {
  const std::string target = dir_.file("var.dat");
  ASSERT_EQ(save(target, "first", GetParam()), varstore::platform::FileStatus::kOk);
  EXPECT_EQ(mode_of(target), 0644u);
  // 0600 differs from the 0644 a new file gets, so a save that ignored the old mode would show.
  chmod(target.c_str(), 0600);
  ASSERT_EQ(save(target, "second", GetParam()), varstore::platform::FileStatus::kOk);
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(mode_of(target), 0600u) << "the new file keeps the old one's mode";
  EXPECT_EQ(entries(dir_.path()), 1);

  // replace_file gives the mode it is told.
  const std::string other = dir_.file("settings.ini");
  varstore::platform::Replacement replacement;
  ASSERT_EQ(replacement.begin(other, GetParam()), 0);
  // Falling back to the fixed name when the unnamed way was asked for would fail here, rather than
  // let one way be tested twice.
  EXPECT_EQ(replacement.anonymous(), GetParam() == ReplacementWay::kAnonymous);
  ASSERT_EQ(varstore::platform::write_all(replacement.fd(), "[a]\n", 4), 0);
  ASSERT_EQ(replacement.commit(0640), 0);
  EXPECT_EQ(slurp(other), "[a]\n");
  EXPECT_EQ(mode_of(other), 0640u);
  EXPECT_EQ(entries(dir_.path()), 2);
}

TEST_P(AtomicFileTest, StaleTemporaryFileOfAKilledSaveIsRemovedByTheNext) {
  const std::string target = dir_.file("var.dat");
  // The stream is a temporary object, closed at the end of this statement, so the stale file is
  // complete before the save starts. The unnamed way has to remove it too, although it does not
  // use that name.
  std::ofstream(dir_.file("var.dat.tmp")) << "left by a killed save";
  ASSERT_EQ(save(target, "new", GetParam()), varstore::platform::FileStatus::kOk);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(dir_.file("var.dat.tmp")));
}

TEST_P(AtomicFileTest, FailedCommitKeepsTheOldFileTheErrnoAndNoTemporary) {
  const std::string target = dir_.file("var.dat");
  varstore::platform::File file;
  file.set_replacement_way(GetParam());
  ASSERT_EQ(file.open(target.c_str(), varstore::platform::FileMode::kReplace),
            varstore::platform::FileStatus::kOk);
  ASSERT_EQ(file.write("new", 3), varstore::platform::FileStatus::kOk);
  // Something else puts a folder with content where the file should go.
  fs::create_directories(dir_.path() / "var.dat" / "inside");
  errno = 0;
  EXPECT_EQ(file.commit(), varstore::platform::FileStatus::kWriteFailed);
  // Copied before later calls can change errno; file.error() must have kept the same number.
  const int reason = errno;
  // The number depends on the step that meets the folder: a rename onto a folder gives EISDIR,
  // while a link to a taken name gives EEXIST.
  EXPECT_TRUE(reason == EISDIR || reason == ENOTEMPTY || reason == EEXIST) << reason;
  EXPECT_EQ(file.error(), reason);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(entries(dir_.path()), 1) << "no temporary file stays";
}

TEST_P(AtomicFileTest, ConcurrentWritersNeverTearTheFile) {
  const std::string target = dir_.file("var.dat");
  // The target exists before the reader starts, so a missing or empty file seen later counts as
  // torn.
  ASSERT_EQ(save(target, std::string(4096, 'a'), GetParam()), varstore::platform::FileStatus::kOk);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string seen = slurp(target);
      // Each save writes 4096 copies of one letter, so a shorter file or a second letter means
      // that the reader saw a partial or mixed one.
      if (seen.size() != 4096 || seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (char fill : {'b', 'c', 'd'}) {
    // fill is copied because the loop variable changes while the thread runs; the rest is shared
    // and outlives the joins.
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 100; ++i) {
        if (save(target, std::string(4096, fill), GetParam()) !=
            varstore::platform::FileStatus::kOk)
          ++failures;
      }
    });
  }
  // The reader is stopped only after the writers are done, so it keeps checking through all 300
  // saves.
  for (auto &w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(entries(dir_.path()), 1);
}

TEST(AtomicFileFolders, MadeWithTheModeAskedForAndRefusedUnderAFile) {
  test_support::TempDir dir("varstore-folders");
  // The mask belongs to the whole process, so it is set to a known value and put back after the
  // calls. With 022, the 0777 asked for becomes 0755, while 0700 loses nothing.
  const mode_t mask = umask(022);
  EXPECT_EQ(varstore::platform::make_folders(dir.file("a/b"), 0700), 0);
  EXPECT_EQ(varstore::platform::make_folders(dir.file("c/d"), 0777), 0);
  umask(mask);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  // The mode applies to each folder made on the way, not only to the last one.
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "c" / "d"), 0755u);

  std::ofstream(dir.file("plain")) << "x";
  errno = 0;
  // The reason comes back twice, as the result and in errno.
  EXPECT_EQ(varstore::platform::make_folders(dir.file("plain/sub"), 0700), ENOTDIR);
  EXPECT_EQ(errno, ENOTDIR);

  // The file layer says the same reason for the open that needed the folder.
  varstore::platform::File file;
  const std::string under = dir.file("plain/var.dat");
  EXPECT_EQ(file.open(under.c_str(), varstore::platform::FileMode::kReplace),
            varstore::platform::FileStatus::kOpenFailed);
  EXPECT_EQ(file.error(), ENOTDIR);
  EXPECT_EQ(errno, ENOTDIR);
  const std::string missing = dir.file("missing.dat");
  EXPECT_EQ(file.open(missing.c_str(), varstore::platform::FileMode::kRead),
            varstore::platform::FileStatus::kOpenFailed);
  EXPECT_EQ(file.error(), ENOENT);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
