// The journal beside the variable file: what reaches it, what a load after a
// crash brings back, torn and foreign journals, and saves and compactions
// while writers write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "persist/journal_format.h"
#include "var_file_bytes.h"

namespace {

namespace fs = std::filesystem;
using varfile::read_file;
using varfile::write_file;

// Runs the library on a real variable file and its journal, and plays a crash by copying both
// files while the library is still running. The copy, in some tests altered first, is put back
// after var_deinit; var_init then starts afresh and var_load shows what comes back. In the common
// starting point, crashed_store, file and journal disagree, so a loaded value tells which of the
// two it came from. The journal is written behind the setters, so a value must be seen there
// before the files are copied. The tests also rely on the first variables getting the ids 101, 102
// and 103.
constexpr const char *kFile = "j.dat";
constexpr const char *kJournal = "j.dat.journal";

// Every file of the store as a crash would leave it.
struct Image {
  // Contents by file name. A file that did not exist has no entry, so put leaves it missing
  // instead of making an empty one.
  std::map<std::string, std::string> files;
  static Image take() {
    Image image;
    for (const char *name : {kFile, kJournal})
      if (fs::exists(name)) image.files[name] = read_file(name);
    return image;
  }
  // All four names are cleared before writing, so a .next or .refused file from an earlier round
  // cannot pass for one made by the coming load.
  void put() const {
    for (const char *name : {kFile, kJournal, "j.dat.journal.next", "j.dat.journal.refused"})
      fs::remove(name);
    for (const auto &[name, bytes] : files) write_file(name, bytes);
  }
};

// The values the journal's intact records give, by id.
std::map<int32_t, std::string> journal_values(const std::string &bytes) {
  std::map<int32_t, std::string> values;
  journal_format::read_records(bytes, [&](const JournalEntry &e) {
    // A definition carries its text in initval, other records in value. A later record of the same
    // id overwrites an earlier one, so the map ends with the newest text.
    values[e.id] = e.definition ? varfile::field(e.info.initval, VAR_TEXT_SIZE) : e.value;
  });
  return values;
}

// Where each record of the journal ends.
std::vector<size_t> record_ends(const std::string &bytes) {
  std::vector<size_t> ends;
  size_t at = journal_format::kHeaderSize;
  // decode_record gives the length of the record at this offset, or 0 where no whole record
  // stands, which ends the loop. With a 36-byte header and, say, a first record of 60 bytes, the
  // first end is 96.
  JournalEntry e;
  while (size_t n = journal_format::decode_record(bytes, at, &e)) ends.push_back(at += n);
  return ends;
}

// Counts over the whole trace so far, so a caller takes the count before a load and looks at the
// difference afterwards.
int cut_reports() {
  int n = 0;
  for (const TraceLine &l : FakeWorld::get().lines())
    if (l.text.find("a torn record at byte") != std::string::npos) ++n;
  return n;
}

class JournalTest : public VarFileTest {
 protected:
  void SetUp() override {
    VarFileTest::SetUp();
    // FakeWorld::reset() drops settings along with the trace, so a reset inside a test would also
    // take away this one. Tests that need only the new lines count from a mark instead.
    FakeWorld::get().put_setting("var", "journal", "on");
  }
  static int make(const char *name, const char *init, int persist) {
    var_info info = test_support::make_record(name, "d", init, 0, persist);
    EXPECT_EQ(create_var(&info), VAR_OK);
    return info.id;
  }
  // Waits until the journal says id = value.
  static void wait_journal(int id, const std::string &value) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An id with no record yet reads as empty text through operator[], so the loop simply goes on.
    // On a timeout the assertion leaves only this helper; the calling test continues with a
    // failure noted.
    while (journal_values(read_file(kJournal))[id] != value) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "id " << id << " never reached " << value;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Restarts on the image: the library as a new process after a crash.
  static void reload(const Image &image) {
    // The shutdown has to come before put: whatever it does to the files is then replaced by the
    // image, as if the process had never ended in good order.
    var_deinit();
    image.put();
    var_init();
  }
  // A store of three variables whose latest changes are only in the journal.
  Image crashed_store() {
    // There is no file yet, so the load fails, but it still makes j.dat the file that var_save
    // writes.
    EXPECT_EQ(var_load(kFile), VAR_ERR_OPEN);
    int a = make("a", "1", 1);
    make("b", "init", 0);
    int c = make("c", "x", 1);
    EXPECT_EQ(set_var("a", "2"), VAR_OK);
    EXPECT_EQ(set_var("b", "not kept"), VAR_OK);
    EXPECT_EQ(var_save(), VAR_OK);  // the file: a=2, b, c=x
    // From here the two sources differ: a is 2 in the file and 3 in the journal, c is x against
    // 2.50000000.
    EXPECT_EQ(set_var("a", "3"), VAR_OK);
    EXPECT_EQ(set_double_var("c", 2.5), VAR_OK);
    wait_journal(a, "3");
    wait_journal(c, "2.50000000");
    return Image::take();
  }
};

TEST_F(JournalTest, ALoadAfterACrashBringsBackWhatTheJournalHolds) {
  Image image = crashed_store();
  std::map<int32_t, std::string> recorded = journal_values(image.files[kJournal]);
  // The size is checked first because recorded[102] below adds an empty entry when the journal has
  // none for b. That empty text passes the second check as well.
  EXPECT_LE(recorded.size(), 3u) << "each variable once";
  EXPECT_NE(recorded[102], "not kept") << "the value of a variable not persisted is not recorded";
  reload(image);
  ASSERT_EQ(var_load(kFile), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), 3);
  EXPECT_EQ(value("a"), "3");
  EXPECT_EQ(value("b"), "init");
  EXPECT_EQ(value("c"), "2.50000000");
  // The variable file alone is still a file of the old format, as saved.
  auto records = varfile::parse(read_file(kFile));
  ASSERT_TRUE(records);
  EXPECT_EQ(varfile::field((*records)[0].initval, VAR_TEXT_SIZE), "2");
  // Definitions made after the save come back too, and nothing twice.
  make("d", "new", 1);
  ASSERT_EQ(set_var("d", "newer"), VAR_OK);
  wait_journal(get_var_id("d"), "newer");
  // No save came since d was made, so d can only return from the journal, and a=3 must survive a
  // second restart the same way.
  reload(Image::take());
  ASSERT_EQ(var_load(kFile), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), 4);
  EXPECT_EQ(value("d"), "newer");
  EXPECT_EQ(value("a"), "3");
}

TEST_F(JournalTest, TornOrCorruptTailsAreCutWhereTheyBegin) {
  Image image = crashed_store();
  const std::string journal = image.files[kJournal];
  std::vector<size_t> ends = record_ends(journal);
  ASSERT_EQ(ends.back(), journal.size());
  // Tries a crash at each byte after the header. A cut at 36 leaves no record: a keeps the file's
  // 2 and nothing is reported. A cut at 37 leaves one byte of a record: a is still 2, but one torn
  // record is reported. Once the cut takes in a whole record for a, its value wins.
  for (size_t cut = journal_format::kHeaderSize; cut <= journal.size(); ++cut) {
    Image torn = image;
    torn.files[kJournal] = journal.substr(0, cut);
    reload(torn);
    int reports = cut_reports();
    ASSERT_EQ(var_load(kFile), VAR_OK) << cut;
    EXPECT_EQ(get_var_list(nullptr), 3) << cut;
    std::map<int32_t, std::string> applied = journal_values(journal.substr(0, cut));
    EXPECT_EQ(value("a"), applied.count(101) ? applied[101] : "2") << cut;
    bool at_end = cut == journal_format::kHeaderSize ||
                  std::find(ends.begin(), ends.end(), cut) != ends.end();
    EXPECT_EQ(cut_reports() - reports, at_end ? 0 : 1) << cut;
  }
  // A flipped byte in the first record is damage, not a tail: that record
  // is passed over and the one after it applied.
  Image corrupt = image;
  // Changes a single bit in the tenth byte of the first record, leaving its length in the file and
  // the bytes after it as they were.
  corrupt.files[kJournal][journal_format::kHeaderSize + 9] ^= 0x40;
  reload(corrupt);
  int reports = cut_reports();
  ASSERT_EQ(var_load(kFile), VAR_OK);
  std::map<int32_t, std::string> after = journal_values(journal.substr(ends[0]));
  EXPECT_EQ(value("a"), after.count(101) ? after[101] : "2");
  EXPECT_EQ(value("c"), after.count(103) ? after[103] : "x");
  EXPECT_EQ(cut_reports() - reports, 0);
  std::vector<std::string> said = FakeWorld::get().lines_at(1);
  ASSERT_FALSE(said.empty());
  // The header is 36 bytes long, so ends[0] - 36 is the length of the whole first record: the
  // report must cover the record, not just the changed byte.
  EXPECT_NE(
      said.back().find("damaged at byte 36: " + std::to_string(ends[0] - 36) + " bytes (1 record)"),
      std::string::npos)
      << said.back();
}

TEST_F(JournalTest, AJournalOfAnotherFileOrANewerFormatIsRefused) {
  Image image = crashed_store();
  struct Case {
    const char *what;
    std::function<void(Image &)> change;
    const char *said;
    const char *a;  // what a loads as
  } cases[] = {
      {"another file",
       [](Image &i) { i.files[kFile] = varfile::file_bytes({varfile::record("z", "9", 7, 1)}); },
       "belongs to another variable file", "-"},
      {"no file", [](Image &i) { i.files.erase(kFile); }, "belongs to another variable file", "-"},
      {"newer format",
       [](Image &i) {
         // The header is decoded and encoded again instead of patched in place, so it stays well
         // formed and the version is the only reason to refuse it.
         journal_format::Header h;
         ASSERT_EQ(journal_format::decode_header(i.files[kJournal], &h),
                   journal_format::HeaderCheck::kOk);
         h.version = journal_format::kVersion + 1;
         i.files[kJournal].replace(0, journal_format::kHeaderSize,
                                   journal_format::encode_header(h));
       },
       "is of a newer format", "2"},
      {"not a journal", [](Image &i) { i.files[kJournal][0] = 'X'; }, "is not a journal", "2"},
  };
  for (const Case &c : cases) {
    Image changed = image;
    c.change(changed);
    reload(changed);
    size_t lines_before = FakeWorld::get().lines().size();
    // The result is left unchecked because the cases differ: one has no file to open. The value of
    // a tells the outcome instead: "-" stays in the buffer when there is no a, "2" is the file's
    // value, and "3" would mean the refused journal was applied.
    var_load(kFile);
    char a[VAR_TEXT_SIZE] = "-";
    get_var("a", a);
    EXPECT_STREQ(a, c.a) << c.what;
    EXPECT_EQ(read_file("j.dat.journal.refused"), changed.files[kJournal])
        << c.what << ": kept aside, not destroyed";
    int said = 0;
    std::vector<TraceLine> lines = FakeWorld::get().lines();
    for (size_t i = lines_before; i < lines.size(); ++i)
      if (lines[i].text.find(c.said) != std::string::npos) ++said;
    EXPECT_EQ(said, 1) << c.what;
  }
}

TEST_F(JournalTest, ASaveWritesTheSameFileAndRestartsTheJournal) {
  ASSERT_EQ(var_load(kFile), VAR_ERR_OPEN);
  make("a", "1", 1);
  make("b", "init", 0);
  ASSERT_EQ(set_var("a", "5"), VAR_OK);
  ASSERT_EQ(set_var("b", "6"), VAR_OK);
  ASSERT_EQ(var_save(), VAR_OK);
  // a is persisted and goes in with its current 5, while b is not and keeps init, although its
  // value in memory is 6.
  EXPECT_EQ(read_file(kFile), varfile::file_bytes({varfile::record("a", "5", 101, 1, "d"),
                                                   varfile::record("b", "init", 102, 0, "d")}));
  // The journal now follows the new file (and holds what came since the
  // save's snapshot).
  journal_format::Header header;
  ASSERT_EQ(journal_format::decode_header(read_file(kJournal), &header),
            journal_format::HeaderCheck::kOk);
  // The header records the size of the file the journal continues, so after the save it must match
  // the file just written and not the one before.
  EXPECT_EQ(header.base_size, fs::file_size(kFile));
  EXPECT_FALSE(fs::exists("j.dat.journal.next"));
  EXPECT_EQ(info_of(101).initval, std::string("5")) << "persisted values are synced into initval";
}

TEST_F(JournalTest, CompactionsUnderWritesLoseNothing) {
  ASSERT_EQ(var_load(kFile), VAR_ERR_OPEN);
  constexpr int kVars = 200;
  for (int i = 0; i < kVars; ++i) make(("v" + std::to_string(i)).c_str(), "0", 1);
  ASSERT_EQ(var_save(), VAR_OK);
  const auto first_file = fs::last_write_time(kFile);
  std::atomic<bool> stop{false};
  std::atomic<int> last[kVars];
  // Before C++20 a default-constructed atomic holds no defined value, so each one is set before a
  // thread starts.
  for (auto &l : last) l = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      std::string pad(100, 'p');
      // Thread t writes every fourth variable, thread 1 for example v1, v5 and on to v197, so each
      // variable has one writer and a definite last value. stop is read only between rounds.
      for (int k = 1; !stop; ++k)
        for (int i = t; i < kVars; i += 4) {
          std::string text = std::to_string(k) + pad;
          ASSERT_EQ(set_var(("v" + std::to_string(i)).c_str(), text.c_str()), VAR_OK);
          // Stored after set_var has accepted the text, so once the threads are joined it names
          // the newest value a load must bring back.
          last[i] = k;
        }
    });
  // The journal passes 1 MB within a second or so; the library compacts.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The test itself saves no more after first_file was taken, so a new write time means the
  // library rewrote the file.
  while (fs::last_write_time(kFile) == first_file && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(fs::last_write_time(kFile), first_file) << "no compaction happened";
  // Writing goes on past the compaction, so the restarted journal gets records of its own and the
  // load must combine them with the new file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (auto &w : writers) w.join();
  EXPECT_LT(fs::file_size(kJournal), 8u << 20) << "the journal was restarted";
  // What a crash now leaves, once the last group is synced (10 ms): every
  // value.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  reload(Image::take());
  ASSERT_EQ(var_load(kFile), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), kVars);
  for (int i = 0; i < kVars; ++i)
    EXPECT_EQ(value(("v" + std::to_string(i)).c_str()),
              std::to_string(last[i]) + std::string(100, 'p'))
        << i;
}

}  // namespace
