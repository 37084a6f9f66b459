// The spool on disk: order and flags across a restart, its bound, damage,
// the folder it refuses, and the memory it falls back on.
#include "spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "full_disk.h"

namespace varstore::vard::remote_write {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The sample count equals n, so a sum of samples tells which requests are meant: 9 waiting samples
// can be requests 2, 3 and 4. The oldest time is 1000 + n. Dots pad the body up to the size asked
// for, and a size shorter than the text cuts nothing.
SealedBatch batch(int n, std::size_t size = 0) {
  std::string body = "request " + std::to_string(n);
  body.resize(std::max(size, body.size()), '.');
  return {body, static_cast<uint32_t>(n), 1000 + n};
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp writes the folder's name over the
    // X's.
    char folder[] = "/tmp/vsspool-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    path_ = root_ + "/var.dat.remote-write";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads path_ at the time of the call, so a test may change it beforehand. Lines from all spools
  // opened in one test gather in log_, which the callback reaches through the fixture, so a spool
  // must not outlive it.
  std::unique_ptr<Spool> open(int64_t disk = 1 << 20, int64_t memory = 1 << 20) {
    auto spool = std::make_unique<Spool>(path_, disk, memory,
                                         [this](bool, const std::string &l) { log_ += l + "\n"; });
    std::string error;
    EXPECT_TRUE(spool->open(&error)) << error;
    return spool;
  }

  // The bodies not done, in order, taking each off the spool.
  static std::vector<std::string> drain(Spool &spool) {
    std::vector<std::string> out;
    Spool::Head head;
    // A wait of zero returns at once when nothing is left. The head stays the same until done()
    // takes it off, so without that call the loop would not end.
    while (spool.wait_head(&head, milliseconds(0))) {
      // Cuts the padding off at the first dot. Without a dot, find() gives npos and the whole body
      // is kept.
      out.push_back(head.body.substr(0, head.body.find('.')));
      spool.done(head.ticket);
    }
    return out;
  }

  std::string root_, path_, log_;
};

TEST_F(SpoolTest, KeepsRequestsAndTheirFlagsInOrderAcrossARestart) {
  {
    auto spool = open();
    // Request 1 is finished below and request 2 only marked as attempted, so 2, 3 and 4 must
    // survive when the block ends and the spool is destroyed.
    for (int n = 1; n <= 4; ++n) spool->append(batch(n));
    Spool::Head head;
    ASSERT_TRUE(spool->wait_head(&head, milliseconds(0)));
    EXPECT_EQ(head.body, "request 1");
    EXPECT_FALSE(head.attempted);
    spool->mark_attempted(head.ticket);
    spool->done(head.ticket);
    ASSERT_TRUE(spool->wait_head(&head, milliseconds(0)));
    spool->mark_attempted(head.ticket);  // under way when vard stopped
    const SpoolFigures f = spool->figures();
    EXPECT_EQ(f.waiting_requests, 3u);
    EXPECT_EQ(f.waiting_samples, 2u + 3 + 4);
    EXPECT_EQ(f.oldest_ms, 1002);
  }
  // The folder must be 0700 and each file in it 0600, both exactly, whatever the umask of the test
  // run.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto &file : fs::directory_iterator(path_))
    EXPECT_EQ(file.status().permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  auto spool = open();
  EXPECT_NE(log_.find("holds 9 samples in 3 requests from before"), std::string::npos) << log_;
  spool->append(batch(5));
  Spool::Head head;
  ASSERT_TRUE(spool->wait_head(&head, milliseconds(0)));
  EXPECT_EQ(head.body, "request 2");
  EXPECT_TRUE(head.attempted);  // it may have reached the receiver
  spool->done(head.ticket);
  ASSERT_TRUE(spool->wait_head(&head, milliseconds(0)));
  EXPECT_FALSE(head.attempted);
  // Request 3 was looked at above but not done, so it is still the first one here.
  EXPECT_EQ(drain(*spool), (std::vector<std::string>{"request 3", "request 4", "request 5"}));
  // All sent: nothing is read again, and the segments are gone.
  spool.reset();
  // The old spool is destroyed before this line. Assigning alone would open the new one while the
  // old one still held the folder.
  spool = open();
  EXPECT_EQ(spool->figures().waiting_requests, 0u);
  EXPECT_TRUE(fs::is_empty(path_));
}

TEST_F(SpoolTest, DropsTheOldestWhenFullAndSaysSo) {
  const int64_t bound = 1 << 20;  // segments of 64 KiB
  auto spool = open(bound);
  // 100 bodies of 20 KiB come to about twice the bound, so the oldest have to go.
  for (int n = 1; n <= 100; ++n) spool->append(batch(n, 20 << 10));
  // Taken before the drain, which empties the spool.
  const SpoolFigures f = spool->figures();
  EXPECT_LE(f.disk_bytes, bound);
  EXPECT_GT(f.dropped_samples, 0u);
  EXPECT_NE(log_.find("the spool is full"), std::string::npos);
  const std::vector<std::string> left = drain(*spool);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), "request 100");
  // What is left is the newest, without a gap.
  const int first = 101 - static_cast<int>(left.size());
  for (std::size_t i = 0; i < left.size(); ++i)
    EXPECT_EQ(left[i], "request " + std::to_string(first + static_cast<int>(i)));
  // Each request holds as many samples as its number, so the loss is the sum of the numbers below
  // the first one left. With 40 left, first is 61 and 1 + 2 + ... + 60 = 1830 samples are gone.
  uint64_t dropped = 0;
  for (int n = 1; n < first; ++n) dropped += static_cast<uint64_t>(n);
  EXPECT_EQ(f.dropped_samples, dropped);
}

TEST_F(SpoolTest, PassesOverADamagedSegmentEnd) {
  std::string segment;
  {
    auto spool = open();
    for (int n = 1; n <= 3; ++n) spool->append(batch(n, 100));
    segment = fs::directory_iterator(path_)->path();
  }
  // A byte of the second record's body changes.
  const int fd = ::open(segment.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A record here is 32 bytes ahead of a 100-byte body, so the second begins at byte 132. Byte 50
  // of its body is a padding dot, so writing X does change it and leaves the 32 bytes before the
  // body as they were.
  ASSERT_EQ(pwrite(fd, "X", 1, 132 + 32 + 50), 1);
  close(fd);
  auto spool = open();
  EXPECT_GT(spool->figures().damaged_bytes, 0u);
  EXPECT_NE(log_.find("is damaged after byte 132"), std::string::npos) << log_;
  spool->append(batch(4));
  // Request 3 is lost too, though its own bytes are intact: reading of a segment stops at the
  // first damage. What is appended afterwards is kept.
  EXPECT_EQ(drain(*spool), (std::vector<std::string>{"request 1", "request 4"}));
}

TEST_F(SpoolTest, RefusesAFolderThatIsNotItsOwn) {
  // The last case sets its mode with chmod, which the umask doesn't narrow as it does the mode
  // given to mkdir.
  const struct {
    const char *what;
    std::function<void(const std::string &)> plant;
    const char *said;
  } cases[] = {
      {"a link", [&](const std::string &p) { fs::create_directory_symlink(root_, p); },
       "it is a link or not a folder"},
      {"a file", [](const std::string &p) { close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
       "it is a link or not a folder"},
      {"open to others",
       [](const std::string &p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0755); },
       "make it mode 0700"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a link itself and not what it points to, which matters as the link of the first case
    // leads to root_.
    fs::remove_all(path_);
    c.plant(path_);
    Spool spool(path_, 1 << 20, 1 << 20, nullptr);
    std::string error;
    EXPECT_FALSE(spool.open(&error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
}

TEST_F(SpoolTest, LeavesALinkAmongItsSegmentsAlone) {
  // Made by hand with mode 0700, since open() refuses a folder that is open to others.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  const std::string outside = root_ + "/outside";
  close(::open(outside.c_str(), O_CREAT | O_WRONLY, 0600));
  fs::create_symlink(outside, path_ + "/0000000000000001.spool");
  auto spool = open();
  EXPECT_NE(log_.find("is not a file of vard's own"), std::string::npos) << log_;
  spool->append(batch(1));
  EXPECT_EQ(fs::file_size(outside), 0u);  // never written through the link
  // The number taken by the link is passed over, so the first segment of the spool's own is number
  // 2.
  EXPECT_TRUE(fs::exists(path_ + "/0000000000000002.spool"));
  EXPECT_EQ(drain(*spool), std::vector<std::string>{"request 1"});
}

TEST_F(SpoolTest, WithoutADiskKeepsTheNewestInMemory) {
  // With a disk bound of 0 no folder is made. Two bodies of 100 bytes fit in 250 and a third
  // doesn't, so each append from the third on pushes out the oldest: 1, 2 and 3 go and 200 bytes
  // stay.
  auto spool = open(0, 250);
  for (int n = 1; n <= 5; ++n) spool->append(batch(n, 100));
  EXPECT_FALSE(fs::exists(path_));
  const SpoolFigures f = spool->figures();
  EXPECT_EQ(f.memory_bytes, 200);
  EXPECT_EQ(f.dropped_samples, 1u + 2 + 3);
  EXPECT_EQ(drain(*spool), (std::vector<std::string>{"request 4", "request 5"}));
  EXPECT_EQ(spool->figures().memory_bytes, 0);
}

TEST_F(SpoolTest, OnAFullDiskKeepsRequestsInMemoryInOrderUntilTheDiskTakesWritesAgain) {
  // Declared before the spool and so destroyed after it, which keeps the folder in place while the
  // spool closes.
  faults::FullDisk disk(faults::DiskKind::kTmpfs, root_ + "/disk", 1 << 20);
  if (!disk.ready()) GTEST_SKIP() << "no tmpfs here: " << disk.why_not();
  path_ = disk.folder() + "/var.dat.remote-write";
  auto spool = open();
  spool->append(batch(1, 100));
  disk.fill();
  spool->append(batch(2, 8 << 10));
  spool->append(batch(3, 8 << 10));
  SpoolFigures f = spool->figures();
  EXPECT_TRUE(f.disk_failing);
  // At least the two bodies of 8 KiB that the full disk couldn't take. Request 1 was written
  // before and counts among the three waiting.
  EXPECT_GE(f.memory_bytes, 16 << 10);
  EXPECT_EQ(f.waiting_requests, 3u);
  EXPECT_NE(log_.find("cannot write the spool"), std::string::npos) << log_;
  EXPECT_NE(log_.find("No space left on device"), std::string::npos) << log_;
  disk.free_space();
  // With room again, this append ends the failing state. Requests 2 and 3 must still come out
  // ahead of it, though they were held in memory.
  spool->append(batch(4, 100));
  f = spool->figures();
  EXPECT_FALSE(f.disk_failing);
  EXPECT_NE(log_.find("takes writes again"), std::string::npos) << log_;
  EXPECT_EQ(drain(*spool),
            (std::vector<std::string>{"request 1", "request 2", "request 3", "request 4"}));
  EXPECT_EQ(spool->figures().memory_bytes, 0);
}

}  // namespace
}  // namespace varstore::vard::remote_write
