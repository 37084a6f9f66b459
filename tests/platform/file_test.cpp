/*
 * Exercises the platform's File on real files in a folder of its own, which the fixture makes
 * before each test and deletes afterwards. A replacement runs through open with kReplace, any
 * writes and then commit; the tests look at the result from outside the class, through streams,
 * stat calls and directory listings. They check content, permission bits, owner and what is left
 * behind when commit is not called. The umask belongs to the whole process, so the mode tests keep
 * the old one and set it back as their last step.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // The remove_all below clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("varstore-file-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(FileTest, ReplaceMakesFoldersAndReadsBack) {
  // The target is written with backslashes but read back below as a/b/var.dat, so open must take
  // them as folder separators. SetUp made neither a nor b, so open must make both.
  std::string target = (dir_ / "a\\b\\var.dat").string();
  varstore::platform::File out;
  ASSERT_EQ(out.open(target.c_str(), varstore::platform::FileMode::kReplace),
            varstore::platform::FileStatus::kOk);
  std::string big(3 << 20, 'q');  // larger than the write buffer
  ASSERT_EQ(out.write("head", 4), varstore::platform::FileStatus::kOk);
  ASSERT_EQ(out.write(big.data(), big.size()), varstore::platform::FileStatus::kOk);
  ASSERT_EQ(out.commit(), varstore::platform::FileStatus::kOk);
  // Comparing the whole content, 4 + 3,145,728 bytes, would show a byte lost, doubled or moved
  // where the small write meets the big one.
  EXPECT_EQ(slurp(dir_ / "a" / "b" / "var.dat"), "head" + big);

  varstore::platform::File in;
  ASSERT_EQ(in.open(target.c_str(), varstore::platform::FileMode::kRead),
            varstore::platform::FileStatus::kOk);
  char buf[4];
  EXPECT_EQ(in.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  // The size is that of the whole file, 3,145,732 bytes, although four bytes have been read
  // already.
  EXPECT_EQ(in.size(), static_cast<int64_t>(4 + big.size()));
}

TEST_F(FileTest, ANewFileTakesTheUmaskAndAReplacedOneKeepsItsMode) {
  const mode_t old_mask = umask(077);
  std::string target = (dir_ / "private.dat").string();
  // The first pass creates the file and the second replaces it. Both must end at 0600, which is
  // 0666 without the bits of umask 077.
  for (const char *content : {"one", "two"}) {
    varstore::platform::File out;
    ASSERT_EQ(out.open(target.c_str(), varstore::platform::FileMode::kReplace),
              varstore::platform::FileStatus::kOk);
    ASSERT_EQ(out.write(content, 3), varstore::platform::FileStatus::kOk);
    ASSERT_EQ(out.commit(), varstore::platform::FileStatus::kOk);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0600)) << content;
  }
  // Under this umask a new file would get 0644, so the 0640 expected after the commit can come
  // from nowhere but the replaced file.
  umask(022);
  fs::permissions(target, fs::perms(0640));
  varstore::platform::File out;
  ASSERT_EQ(out.open(target.c_str(), varstore::platform::FileMode::kReplace),
            varstore::platform::FileStatus::kOk);
  ASSERT_EQ(out.commit(), varstore::platform::FileStatus::kOk);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0640))
      << "a replaced file keeps its mode";
  umask(old_mask);
}

TEST_F(FileTest, AFileOrLinkOfAnotherUserAtTheNameLendsNoMode) {
  // A folder others may write: another user puts a file of their own, or a
  // link to one, where the next save replaces the variable file.
  if (geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  const mode_t old_mask = umask(077);
  const std::string theirs = (dir_ / "theirs.dat").string();
  std::ofstream(theirs) << "x";
  // The planted mode is wide open, so a permission bit taken over from it would show against the
  // 0600 expected below.
  ASSERT_EQ(chmod(theirs.c_str(), 06777), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const std::string link = (dir_ / "linked.dat").string();
  fs::create_symlink(theirs, link);
  for (const std::string &target : {theirs, link}) {
    varstore::platform::File out;
    ASSERT_EQ(out.open(target.c_str(), varstore::platform::FileMode::kReplace),
              varstore::platform::FileStatus::kOk);
    ASSERT_EQ(out.write("new", 3), varstore::platform::FileStatus::kOk);
    ASSERT_EQ(out.commit(), varstore::platform::FileStatus::kOk);
    struct stat st {};
    // lstat does not follow links, so for linked.dat this tells a regular file put in the link's
    // place from a write that went through the link.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << target;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << target << ": the umask's mode, not the planted one's";
    EXPECT_EQ(st.st_uid, geteuid()) << target;
  }
  umask(old_mask);
}

TEST_F(FileTest, UncommittedReplacementLeavesTheOldFileAndNoTemporary) {
  fs::path target = dir_ / "var.dat";
  std::ofstream(target) << "old";
  {
    varstore::platform::File out;
    ASSERT_EQ(out.open(target.c_str(), varstore::platform::FileMode::kReplace),
              varstore::platform::FileStatus::kOk);
    // The block ends without a commit, so the destructor has to discard these bytes.
    out.write("new content", 11);
  }
  EXPECT_EQ(slurp(target), "old");
  // The one entry is var.dat itself; a temporary left beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(FileTest, OpenFailures) {
  // One object serves all the opens, so a failed open must leave it fit for the next.
  varstore::platform::File f;
  // A missing file is not created by reading it.
  fs::path missing = dir_ / "missing.dat";
  EXPECT_EQ(f.open(missing.c_str(), varstore::platform::FileMode::kRead),
            varstore::platform::FileStatus::kOpenFailed);
  EXPECT_FALSE(fs::exists(missing));
  // A folder whose parent is a regular file cannot be made.
  std::ofstream(dir_ / "plain") << "x";
  std::string under_file = (dir_ / "plain" / "var.dat").string();
  EXPECT_EQ(f.open(under_file.c_str(), varstore::platform::FileMode::kReplace),
            varstore::platform::FileStatus::kOpenFailed);
  // Under POSIX a plain read-only open of a folder succeeds, so that alone must not count as kOk.
  EXPECT_EQ(f.open(dir_.c_str(), varstore::platform::FileMode::kRead),
            varstore::platform::FileStatus::kOpenFailed);
  EXPECT_EQ(f.open("", varstore::platform::FileMode::kRead),
            varstore::platform::FileStatus::kOpenFailed);
}
