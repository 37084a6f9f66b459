// The archive when its file goes wrong: a full disk stops it while vard
// goes on, and it resumes when space returns; a damaged file (or one that
// is no archive) is kept aside and a new one begun; a link in its place is
// not followed, and vard serves without an archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "full_disk.h"
#include "history_calls.h"
#include "vard_fixture.h"

namespace varstore::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::string read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Polls the archive's figures until `key` has `value` (a minute at most).
bool wait_for_figure(HistoryCalls &calls, const std::string &key, const std::string &value) {
  const auto until = steady_clock::now() + std::chrono::minutes(1);
  do {
    const auto status = calls.status();
    const auto it = status.find(key);
    if (it != status.end() && it->second == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (steady_clock::now() < until);
  return false;
}

class ArchiveFaultsTest : public VardTest {
 protected:
  std::string archive() const { return file() + ".history"; }
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> kept;
    for (const auto &entry : fs::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("var.dat.history.damaged-", 0) == 0 && name.find("-wal") == std::string::npos)
        kept.push_back(entry.path().string());
    }
    return kept;
  }
};

TEST_F(ArchiveFaultsTest, AFullDiskStopsTheArchiveAndVardGoesOn) {
  faults::FullDisk disk(faults::DiskKind::kTmpfs, dir() + "/disk", 8 << 20);
  if (!disk.ready()) GTEST_SKIP() << "no tmpfs here: " << disk.why_not();
  const std::string file = dir() + "/disk/var.dat";
  ChildProcess vard({VARD_PATH, "--file", file}, environment(), dir() + "/vard.out",
                    dir() + "/vard.err");
  ASSERT_TRUE(wait_until_answering(vard)) << vard_log();
  HistoryCalls calls(endpoint());
  calls.create("speed", "0", 0);
  calls.wait_for("speed", "0");

  disk.fill();
  const std::string filler(200, 'y');
  int written = 0;
  // Writes go on while the archive cannot take them.
  for (; written < 2000 && calls.status().at("state") == "archiving"; ++written)
    calls.set("speed", filler + std::to_string(written));
  ASSERT_TRUE(wait_for_figure(calls, "state", "stopped")) << vard_log();
  EXPECT_EQ(calls.status().at("error"), "no space left on device");
  calls.set("speed", "42");
  const Frames got = calls.call("get_var", {"speed"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "42");
  EXPECT_NE(vard_log().find("archiving stopped, vard goes on"), std::string::npos) << vard_log();

  // Space returns: the latest value, kept meanwhile, reaches the archive.
  disk.free_space();
  ASSERT_TRUE(wait_for_figure(calls, "state", "archiving")) << vard_log();
  calls.wait_for("speed", "42");
  EXPECT_NE(vard_log().find("is written again"), std::string::npos) << vard_log();
  vard.signal(SIGTERM);
  EXPECT_EQ(vard.wait(std::chrono::minutes(1)), 0) << vard_log();
}

TEST_F(ArchiveFaultsTest, ADamagedArchiveIsKeptAsideAndANewOneBegun) {
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"not a database", std::string(8192, '\x5a')},
      {"a database cut short", ""},  // the first test's archive, cut in half
      {"a database that is no archive", ""},
  };
  {
    // A sound archive to damage, and a database of something else.
    auto vard = start_vard();
    HistoryCalls calls(endpoint());
    calls.create("speed", "0");
    for (int v = 1; v <= 500; ++v) calls.set("speed", std::to_string(v));
    calls.wait_for("speed", "500");
    ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
    const std::string whole = read_bytes(archive());
    ASSERT_GT(whole.size(), 8192u);
    cases[1].bytes = whole.substr(0, whole.size() / 2);
    cases[2].bytes = whole;
    // Its own tables under other names make it no archive of ours.
    const std::string from = "archive_meta", to = "someone_else";
    for (std::size_t at = 0; (at = cases[2].bytes.find(from, at)) != std::string::npos;)
      cases[2].bytes.replace(at, from.size(), to);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &old : kept_aside()) fs::remove(old);
    fs::remove(archive() + "-wal");
    fs::remove(archive() + "-shm");
    write_bytes(archive(), c.bytes);
    auto vard = start_vard();
    HistoryCalls calls(endpoint());
    calls.set("speed", "7");
    calls.wait_for("speed", "7");
    const auto kept = kept_aside();
    ASSERT_EQ(kept.size(), 1u) << vard_log();
    EXPECT_EQ(read_bytes(kept[0]), c.bytes);
    EXPECT_EQ(calls.status().at("damaged_copy"), kept[0]);
    EXPECT_NE(vard_log().find("kept aside as " + kept[0]), std::string::npos) << vard_log();
    struct stat st {};
    ASSERT_EQ(stat(archive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
  }
}

TEST_F(ArchiveFaultsTest, ALinkInItsPlaceIsNotFollowed) {
  const std::string target = dir() + "/elsewhere";
  write_bytes(target, "not to be touched");
  ASSERT_EQ(symlink(target.c_str(), archive().c_str()), 0);
  auto vard = start_vard();
  HistoryCalls calls(endpoint());
  calls.create("speed", "1");
  EXPECT_EQ(calls.range("speed", -60, 0).result, -996);
  const std::string state = calls.status().at("state");
  EXPECT_EQ(state.rfind("failed: ", 0), 0u) << state;
  EXPECT_NE(state.find("is a link"), std::string::npos) << state;
  EXPECT_EQ(read_bytes(target), "not to be touched");
  EXPECT_NE(vard_log().find("serving without an archive"), std::string::npos) << vard_log();
  ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
}

TEST_F(ArchiveFaultsTest, AnArchiveOpenToOthersIsMadePrivate) {
  {
    auto vard = start_vard();
    ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
  }
  ASSERT_EQ(chmod(archive().c_str(), 0644), 0);
  auto vard = start_vard();
  struct stat st {};
  ASSERT_EQ(stat(archive().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
}

}  // namespace
}  // namespace varstore::testing
