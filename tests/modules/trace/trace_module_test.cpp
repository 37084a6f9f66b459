// The trace module's entries: filtering, record format, targets, rotation,
// fallback to standard error and concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "trace_test_support.h"
#include "varstore/varstore.h"

namespace trace_test {
namespace {

// Drives the trace module through trace_write and trace_enabled and judges it by the files and
// standard error it leaves behind. Each test sets the VARSTORE_TRACE variables first, then loads a
// TraceModule, writes, unloads it and only then reads the results. Those variables belong to the
// whole process, so the fixture clears them before and after each test. Where standard error
// matters, a StderrCapture starts before the module loads and is read after it is gone. A write
// returns 0 for a line taken, 1 for one filtered out.
class TraceModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_trace_environment(); }
  void TearDown() override { clear_trace_environment(); }
  std::string trace_file() const { return dir_.file("trace.log"); }
  TempDir dir_;
};

TEST_F(TraceModuleTest, LevelFiltersLinesAndTraceEnabledAgrees) {
  struct Case {
    const char *setting;  // VARSTORE_TRACE_LEVEL, nullptr: unset
    int highest;          // highest level recorded
  };
  // Unset and empty both mean the default of 4. With "-1" even level 0 is filtered, as 0 <= -1 is
  // false.
  for (Case c : {Case{nullptr, 4}, Case{"0", 0}, Case{"6", 6}, Case{"-1", -1}, Case{"", 4}}) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    // A file for each case, such as level6.log, keeps the records of one round out of the next.
    std::string file = dir_.file(std::string("level") + (c.setting ? c.setting : "unset") + ".log");
    setenv("VARSTORE_TRACE_FILE", file.c_str(), 1);
    if (c.setting)
      setenv("VARSTORE_TRACE_LEVEL", c.setting, 1);
    else
      unsetenv("VARSTORE_TRACE_LEVEL");

    TraceModule module;
    std::vector<std::string> expected;
    for (int level = 0; level <= 7; ++level) {
      bool recorded = level <= c.highest;
      // The two entries answer in opposite senses: at setting "0", level 0 gives enabled 1 and
      // write 0, level 1 gives enabled 0 and write 1.
      EXPECT_EQ(module.enabled(level), recorded ? 1 : 0) << "level " << level;
      std::string line = "line of level " + std::to_string(level);
      EXPECT_EQ(module.write(level, line.c_str()), recorded ? 0 : 1) << "level " << level;
      if (recorded) expected.push_back("[" + std::to_string(level) + "] " + line);
    }
    // enabled has no error code, so a negative level is simply not enabled, though -1 is below the
    // threshold in most cases.
    EXPECT_EQ(module.enabled(-1), 0);
    module.unload();

    std::vector<std::string> bodies;
    for (const std::string &record : read_lines(file)) bodies.push_back(record_body(record));
    EXPECT_EQ(bodies, expected);
  }
}

TEST_F(TraceModuleTest, BadArgumentsAreRefused) {
  setenv("VARSTORE_TRACE_FILE", trace_file().c_str(), 1);
  TraceModule module;
  EXPECT_EQ(module.write(1, nullptr), VAR_ERR_PARAM);
  // A bare comparison with the default threshold would let -1 through, so negative levels need a
  // check of their own. INT32_MAX below is a valid level and merely filtered.
  EXPECT_EQ(module.write(-1, "negative level"), VAR_ERR_PARAM);
  EXPECT_EQ(module.write(INT32_MIN, "negative level"), VAR_ERR_PARAM);
  EXPECT_EQ(module.write(INT32_MAX, "far above"), 1);
  module.unload();
  // read_file gives an empty string for a missing file too, so it does not matter whether the
  // module created one.
  EXPECT_TRUE(read_file(trace_file()).empty());
}

TEST_F(TraceModuleTest, RecordCarriesLocalTimeToTheMillisecondAndLevel) {
  setenv("VARSTORE_TRACE_FILE", trace_file().c_str(), 1);
  TraceModule module;
  // The precise clock, as the module reads it: time() reads a coarse one
  // that may still show the second before for a few milliseconds.
  const auto now = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  // The clock is read on both sides of the write, so the stamp, cut to whole seconds, must lie
  // between the two, ends included.
  std::time_t before = now();
  ASSERT_EQ(module.write(2, "File:var.dat cannot be opened"), 0);
  std::time_t after = now();
  module.unload();

  std::vector<std::string> records = read_lines(trace_file());
  ASSERT_EQ(records.size(), 1u);
  std::smatch m;
  std::regex format(
      R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d{3} \[2\] File:var.dat cannot be opened$)");
  ASSERT_TRUE(std::regex_match(records[0], m, format)) << records[0];
  std::tm local{};
  // std::tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  // -1 lets mktime work out whether daylight saving applied; a fixed 0 could put the result an
  // hour off in summer.
  local.tm_isdst = -1;
  std::time_t stamped = std::mktime(&local);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(TraceModuleTest, ControlCharactersAreEscapedSoNoRecordIsForged) {
  struct Case {
    std::string line;
    std::string recorded;
  };
  // The expected side uses raw strings: R"(a\nb)" is four characters, with a backslash and an n in
  // place of the newline. A backslash is itself doubled, so a line that already held \n as text
  // cannot be confused with an escaped newline. Bytes of UTF-8 sequences pass unchanged.
  const std::vector<Case> cases = {
      {"a\nb", R"(a\nb)"},
      {"x\n2024-05-01 12:00:00.000 [1] forged", R"(x\n2024-05-01 12:00:00.000 [1] forged)"},
      {"cr\rlf", R"(cr\rlf)"},
      {"tab\there", R"(tab\there)"},
      {"back\\slash\\n", R"(back\\slash\\n)"},
      {"bell\x07 esc\x1b[31m del\x7f", R"(bell\x07 esc\x1b[31m del\x7f)"},
      {"\x01\x1f", R"(\x01\x1f)"},
      {"utf-8 \xc3\xa9 stays", "utf-8 \xc3\xa9 stays"},
      {"", ""},
  };
  setenv("VARSTORE_TRACE_FILE", trace_file().c_str(), 1);
  TraceModule module;
  for (const Case &c : cases) ASSERT_EQ(module.write(1, c.line.c_str()), 0);
  module.unload();

  std::vector<std::string> records = read_lines(trace_file());
  // A newline let through would add a line here, and the empty line must still give a record of
  // its own.
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(record_body(records[i]), "[1] " + cases[i].recorded);
  }
}

TEST_F(TraceModuleTest, StandardErrorIsTheDefaultTarget) {
  // The cast gives the braced list a single element type; a bare nullptr beside string literals
  // would not compile.
  for (const char *setting : {static_cast<const char *>(nullptr), "-", ""}) {
    SCOPED_TRACE(setting ? setting : "(unset)");
    if (setting)
      setenv("VARSTORE_TRACE_FILE", setting, 1);
    else
      unsetenv("VARSTORE_TRACE_FILE");
    StderrCapture captured(dir_.file("stderr"));
    {
      TraceModule module;
      EXPECT_EQ(module.write(4, "to standard error"), 0);
    }
    std::string text = captured.text();
    // Exactly one newline means the record stands alone, with no warning beside it.
    EXPECT_EQ(count(text, "\n"), 1u) << text;
    EXPECT_NE(text.find(" [4] to standard error\n"), std::string::npos) << text;
  }
}

TEST_F(TraceModuleTest, FileRotatesAtTheSetSizeKeepingTheSetNumberOfFiles) {
  setenv("VARSTORE_TRACE_FILE", trace_file().c_str(), 1);
  setenv("VARSTORE_TRACE_MAX_SIZE", "300", 1);
  setenv("VARSTORE_TRACE_MAX_FILES", "2", 1);
  constexpr int kLines = 100;  // about 45 bytes each: many rotations
  {
    TraceModule module;
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(module.write(1, ("line " + std::to_string(i)).c_str()), 0);
    }
  }
  namespace fs = std::filesystem;
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir_.path())) {
    names.insert(entry.path().filename().string());
  }
  // The limit of 2 counts the rotated files only; the live trace.log comes on top. Higher numbers
  // are older.
  EXPECT_EQ(names, (std::set<std::string>{"trace.log", "trace.1.log", "trace.2.log"}));

  // Oldest first, the kept records are the newest ones, in order, none lost
  // between the kept files.
  std::vector<std::string> kept;
  for (const char *name : {"trace.2.log", "trace.1.log", "trace.log"}) {
    EXPECT_LE(fs::file_size(dir_.path() / name), 300u) << name;
    for (const std::string &record : read_lines(dir_.file(name)))
      kept.push_back(record_body(record));
  }
  ASSERT_GE(kept.size(), 3u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], "[1] line " + std::to_string(kLines - kept.size() + i));
  }
}

// The file cannot be had: its folder would be a regular file (tests run as
// root, so permissions would not stop it), or the device is full.
TEST_F(TraceModuleTest, UnusableFileFallsBackToStandardErrorOnce) {
  std::ofstream(dir_.file("plain")) << "not a folder\n";
  // The first target fails when it is opened, as plain is no folder. /dev/full opens but refuses
  // the data, so the failure shows only on writing.
  for (std::string target : {dir_.file("plain") + "/trace.log", std::string("/dev/full")}) {
    SCOPED_TRACE(target);
    setenv("VARSTORE_TRACE_FILE", target.c_str(), 1);
    StderrCapture captured(dir_.file("stderr"));
    {
      TraceModule module;
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(module.write(1, ("kept " + std::to_string(i)).c_str()), 0);
      }
    }
    std::string text = captured.text();
    // Twenty writes must give one warning, not one for each.
    EXPECT_EQ(count(text, "varstore-trace: cannot write the trace file \"" + target + "\""), 1u)
        << text;
    for (int i = 0; i < 20; ++i) {
      // The newline in the pattern keeps "kept 1" from also matching "kept 10". Each line must
      // arrive once, including the one whose write met the failure.
      EXPECT_EQ(count(text, " [1] kept " + std::to_string(i) + "\n"), 1u) << i << "\n" << text;
    }
  }
}

// Another user's link in a folder others may write is not followed (the
// kernel's protected_symlinks rule); our own link is.  Links owned by
// another user need root to make.
TEST_F(TraceModuleTest, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "making a link of another user needs root";
  const std::string shared = dir_.file("shared");
  std::filesystem::create_directory(shared);
  // The mode is set apart from the creation because the umask would cut it. 01777 is
  // world-writable with the sticky bit, as /tmp usually is.
  chmod(shared.c_str(), 01777);
  const std::string precious = dir_.file("precious");
  std::ofstream(precious) << "root only\n";
  const struct {
    const char *what;
    std::string target;
    uid_t owner;
    bool followed;
  } cases[] = {
      {"another user's link to a file", precious, 65534, false},
      {"another user's dangling link", dir_.file("created"), 65534, false},
      {"our own link", dir_.file("ours.log"), 0, true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string link = shared + "/trace.log";
    // remove takes away the link itself, never its target, and symlink needs the name to be free.
    std::filesystem::remove(link);
    ASSERT_EQ(symlink(k.target.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link; chown would follow it and change the target instead.
    ASSERT_EQ(lchown(link.c_str(), k.owner, k.owner), 0);
    setenv("VARSTORE_TRACE_FILE", link.c_str(), 1);
    StderrCapture captured(dir_.file("stderr"));
    {
      TraceModule module;
      EXPECT_EQ(module.write(1, "x /tmp/evil.so"), 0);
    }
    // The write returns 0 in every case, so only the target's content tells whether the link was
    // followed.
    const bool reached =
        std::filesystem::exists(k.target) && read_file(k.target).find("evil") != std::string::npos;
    EXPECT_EQ(reached, k.followed) << captured.text();
    if (!k.followed) {
      EXPECT_NE(captured.text().find("link of another user"), std::string::npos) << captured.text();
    }
  }
  EXPECT_EQ(read_file(precious), "root only\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("created")));
}

// A file planted at the trace's name in a folder others may write: another
// user's file (who would read the values from it) is not written, nor is a
// FIFO opened in a way that waits for a reader; our own file is written.
TEST_F(TraceModuleTest, APlantedFileInASharedFolderIsNotWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  const std::string shared = dir_.file("shared");
  std::filesystem::create_directory(shared);
  chmod(shared.c_str(), 01777);
  const std::string name = shared + "/trace.log";
  const struct {
    const char *what;
    // uid_t is unsigned, so -1 is its largest value; it serves as a marker here and is never
    // passed to chown.
    uid_t owner;  // of a regular file; -1: a FIFO
    bool written;
    const char *reason;
  } cases[] = {
      {"another user's file", 65534, false, "a file of another user"},
      {"a FIFO", static_cast<uid_t>(-1), false, "not a regular file"},
      {"our own file", 0, true, ""},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(name);
    if (k.owner == static_cast<uid_t>(-1)) {
      ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
    } else {
      // Opening the stream creates the empty file, and it is closed again before the owner
      // changes.
      std::ofstream(name) << "";
      ASSERT_EQ(chown(name.c_str(), k.owner, k.owner), 0);
    }
    setenv("VARSTORE_TRACE_FILE", name.c_str(), 1);
    StderrCapture captured(dir_.file("stderr"));
    {
      TraceModule module;
      // With no reader at the FIFO, a blocking open for writing would hang the test here rather
      // than fail it.
      EXPECT_EQ(module.write(1, "a value"), 0);
    }
    // The FIFO is not read back, as opening it for reading would wait for a writer.
    if (k.owner != static_cast<uid_t>(-1)) {
      EXPECT_EQ(read_file(name).find("a value") != std::string::npos, k.written) << captured.text();
    }
    if (!k.written) {
      EXPECT_NE(captured.text().find(k.reason), std::string::npos) << captured.text();
      // A refused file must not cost the record: it has to turn up on standard error along with
      // the reason.
      EXPECT_NE(captured.text().find("a value"), std::string::npos) << "it goes to standard error";
    }
  }
}

TEST_F(TraceModuleTest, BadSettingsKeepTheirDefaultsAndAreNamedOnce) {
  setenv("VARSTORE_TRACE_FILE", trace_file().c_str(), 1);
  // One value is no number and two are out of range. Each must fall back on its own, while the
  // valid file name stays in force.
  setenv("VARSTORE_TRACE_LEVEL", "verbose", 1);
  setenv("VARSTORE_TRACE_MAX_SIZE", "0", 1);
  setenv("VARSTORE_TRACE_MAX_FILES", "-3", 1);
  StderrCapture captured(dir_.file("stderr"));
  {
    TraceModule module;
    EXPECT_EQ(module.enabled(4), 1);
    EXPECT_EQ(module.enabled(5), 0);
    EXPECT_EQ(module.write(4, "recorded"), 0);
    EXPECT_EQ(module.write(5, "filtered"), 1);
  }
  std::string text = captured.text();
  // Four calls were made by now, yet each bad variable may be named only once.
  EXPECT_EQ(count(text, "VARSTORE_TRACE_LEVEL=\"verbose\""), 1u) << text;
  EXPECT_EQ(count(text, "VARSTORE_TRACE_MAX_SIZE=\"0\""), 1u) << text;
  EXPECT_EQ(count(text, "VARSTORE_TRACE_MAX_FILES=\"-3\""), 1u) << text;
  EXPECT_EQ(read_lines(trace_file()).size(), 1u);
}

TEST_F(TraceModuleTest, ConcurrentWritersLoseAndMixNoRecord) {
  setenv("VARSTORE_TRACE_FILE", trace_file().c_str(), 1);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 2000;
  {
    TraceModule module;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; module can be a reference
      // because the threads are joined before it is destroyed.
      writers.emplace_back([&module, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          std::string line = "writer " + std::to_string(t) + " line " + std::to_string(i);
          // The result is not checked here; a lost line shows up in the record count below.
          if (module.enabled(1)) module.write(1, line.c_str());
          // These calls must leave nothing in the file: 8 threads with 2000 lines each give 16000
          // records, not 32000.
          module.write(6, "filtered");
        }
      });
    }
    // The join must come before the scope ends, or the module would be unloaded while threads
    // still run its code.
    for (std::thread &w : writers) w.join();
  }
  std::vector<std::string> records = read_lines(trace_file());
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[1\] writer (\d) line (\d+)$)");
  std::vector<int> next(kThreads, 0);
  for (const std::string &record : records) {
    std::smatch m;
    // Two records run together or cut into each other would not match the whole pattern.
    ASSERT_TRUE(std::regex_match(record, m, format)) << record;
    int t = std::stoi(m[1]);
    // Writers may interleave freely, but each one's numbers must run 0, 1, 2 and so on, so a
    // repeated or swapped record fails here.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "writer " << t << " out of order";
  }
}

}  // namespace
}  // namespace trace_test
