// The alarm file and its journal: what a restart reads back, a kill's torn
// last line, and files that are damaged, from a newer vard or planted.
#include "alarm_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "varstore/varstore.h"

namespace varstore::vard::alarms {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own. The variable file's path serves as the stem from which the
// alarm file and its journal get their names, with ".alarms" and ".alarms.journal" added.
class AlarmFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, copied to
    // folder_ only afterwards.
    char pattern[] = "/tmp/alarm-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    variable_file_ = folder_ + "/var.dat";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A file that cannot be opened reads as an empty string, without an error.
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string &path, const std::string &bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file when
    // write returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // A store of two alarms: speed active and acknowledged, level shelved.
  void make_alarms() {
    // Declared before the book, which holds a pointer to it, and so destroyed after it.
    AlarmFiles files(variable_file_);
    AlarmBook book(&files);
    std::string error;
    ASSERT_TRUE(files.load(book, error)) << error;
    ASSERT_TRUE(files.start(error)) << error;
    Definition speed, level;
    ASSERT_TRUE(parse_definition("hi=100 deadband=5", speed, error));
    ASSERT_TRUE(parse_definition("lo=10", level, error));
    // 150 is beyond hi=100, which gives the later acknowledgement an active alarm; level's 50 is
    // well above lo=10 and stays normal.
    ASSERT_EQ(book.set("speed", speed, 101, "150", "ann", "commissioning", 1000, error), VAR_OK);
    ASSERT_EQ(book.set("level", level, 102, "50", "ann", "", 1000, error), VAR_OK);
    ASSERT_EQ(book.acknowledge("speed", "bob", "seen, going down", 2000, error), VAR_OK);
    ASSERT_EQ(book.shelve("level", 3600, "bob", "sensor swap", 3000, error), VAR_OK);
    ASSERT_TRUE(files.flush(error)) << error;
  }

  std::string folder_;
  std::string variable_file_;
};

TEST_F(AlarmFilesTest, ARestartReadsBackStatesAndHistory) {
  make_alarms();
  for (int restart = 0; restart < 2; ++restart) {  // the second reads a compacted file
    AlarmFiles files(variable_file_);
    AlarmBook book(&files);
    std::string error;
    ASSERT_TRUE(files.load(book, error)) << error;
    // The views come sorted by name, so level is at 0 and speed at 1, though speed was set first.
    const auto views = book.list(false);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[1].name, "speed");
    EXPECT_EQ(views[1].state.state, AlarmState::kActiveAcked);
    EXPECT_EQ(views[1].state.condition, Condition::kHi);
    EXPECT_EQ(views[1].state.by, "bob");
    EXPECT_EQ(views[1].state.comment, "seen, going down");
    EXPECT_EQ(format_definition(views[1].definition), "hi=100:high deadband=5");
    // Shelving takes seconds and the state keeps nanoseconds: 3000 + 3600 s is 3'600'000'003'000.
    EXPECT_EQ(views[0].state.shelved_until_ns, 3000 + 3600LL * 1'000'000'000);
    EXPECT_EQ(views[0].state.shelved_why, "sensor swap");
    std::vector<HistoryEntry> history;
    ASSERT_TRUE(book.history("speed", history));
    // Still two on the second pass, so a restart adds no entry of its own to the history.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].cause, Cause::kDefined);
    EXPECT_EQ(history[1].cause, Cause::kAcknowledge);
    EXPECT_EQ(history[1].user, "bob");
    ASSERT_TRUE(files.start(error)) << error;
  }
}

TEST_F(AlarmFilesTest, ATornLastLineIsLeftOut) {
  make_alarms();
  const std::string journal = variable_file_ + ".alarms.journal";
  std::string bytes = read(journal);
  ASSERT_GT(bytes.size(), 20u);
  write(journal, bytes.substr(0, bytes.size() - 7));  // the shelve's state cut short
  AlarmFiles files(variable_file_);
  AlarmBook book(&files);
  std::string error;
  ASSERT_TRUE(files.load(book, error)) << error;
  // Both definitions stand before the shelve in the journal, so losing the last line loses no
  // alarm.
  EXPECT_EQ(book.size(), 2u);
}

// Each table row damages one of the two files and leaves the other good, so the reason found must
// come from that damage. A refused load has to leave the book empty.
TEST_F(AlarmFilesTest, DamagedFutureAndPlantedFilesAreRefused) {
  make_alarms();
  {
    // Compacts the journal into the file.
    AlarmFiles files(variable_file_);
    AlarmBook book(&files);
    std::string error;
    ASSERT_TRUE(files.load(book, error) && files.start(error)) << error;
  }
  const std::string file = variable_file_ + ".alarms";
  const std::string journal = variable_file_ + ".alarms.journal";
  const std::string good = read(file);
  const std::string good_journal = read(journal);
  std::string flipped = good;
  // Only the h of hi changes, which leaves the line readable as text, so it is the checksum that
  // has to notice.
  flipped[flipped.find("hi=100")] = 'x';
  std::string future = good;
  // The checksum at the end is left as it was and no longer fits, so the expected reason also
  // shows that the format is judged before the checksum.
  future.replace(0, std::string("varstore-alarms 1").size(), "varstore-alarms 7");
  std::string torn_journal = good_journal + "00000000 state speed state=normal\nmore\n";
  const struct {
    const char *what;
    std::string file_bytes, journal_bytes;
    const char *reason;
  } cases[] = {
      {"a flipped byte", flipped, good_journal, "its checksum does not match"},
      {"cut short", good.substr(0, good.size() / 2), good_journal,
       "does not end with its checksum"},
      {"from the future", future, good_journal, "of format 7, newer than this vard reads (1)"},
      {"not an alarm file", "hello\n", good_journal, "is not an alarm file"},
      {"a journal damaged before its end", good, torn_journal, "is damaged at line 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are written anew for each row, so that the damage of the row before is gone.
    write(file, c.file_bytes);
    write(journal, c.journal_bytes);
    AlarmFiles files(variable_file_);
    AlarmBook book(&files);
    std::string error;
    EXPECT_FALSE(files.load(book, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(book.size(), 0u);  // nothing half-taken
  }
  // With good bytes back in both files, the symbolic link put in the file's place is the one thing
  // left to refuse, and the message must name that path.
  write(file, good);
  write(journal, good_journal);
  fs::rename(file, folder_ + "/elsewhere");
  fs::create_symlink(folder_ + "/elsewhere", file);
  AlarmFiles files(variable_file_);
  AlarmBook book(&files);
  std::string error;
  EXPECT_FALSE(files.load(book, error));
  EXPECT_NE(error.find(file), std::string::npos) << error;
}

}  // namespace
}  // namespace varstore::vard::alarms
