// vard with a trace file, a settings file or a variable file that cannot be
// written: it goes on serving and says so once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "full_disk.h"
#include "process.h"
#include "vard_process.h"

namespace {

using namespace std::chrono_literals;
using faults::Client;
using faults::DiskKind;
using faults::eventually;
using faults::FullDisk;
using faults::Vard;

// The initval of the variable of that name in a whole variable file.
std::optional<std::string> saved_value(const std::string &file, const std::string &name) {
  std::string bytes = faults::read_text(file);
  // The layout expected here is an 8-byte header with the record count in its second four bytes,
  // then that many var_info records. A count of 2 needs exactly 8 + 2 * sizeof(var_info) bytes.
  // Any other length, as in a file caught half written, gives nullopt, so callers can poll while
  // vard is saving.
  if (bytes.size() < 8) return std::nullopt;
  int32_t count = 0;
  std::memcpy(&count, bytes.data() + 4, 4);
  if (count < 0 || bytes.size() != 8 + sizeof(var_info) * static_cast<size_t>(count)) {
    return std::nullopt;
  }
  for (int32_t i = 0; i < count; ++i) {
    var_info r;
    std::memcpy(&r, bytes.data() + 8 + sizeof r * static_cast<size_t>(i), sizeof r);
    // strnlen stops at the end of the field, so a name that fills it without a terminator is not
    // read past.
    if (name == std::string(r.name, strnlen(r.name, sizeof r.name))) {
      return std::string(r.initval, strnlen(r.initval, sizeof r.initval));
    }
  }
  return std::nullopt;
}

// Values written and read back through vard, `rounds` times.
void use(Vard &vard, int rounds) {
  Client client(vard.endpoint());
  ASSERT_NE(client.get(), nullptr);
  int rc = client.create_persisted("used", "0");
  ASSERT_TRUE(rc == VAR_OK || rc == VAR_ERR_NAME_EXISTS) << rc;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(varc_set_var(client.get(), "used", std::to_string(i).c_str()), VAR_OK);
    char value[VAR_TEXT_SIZE];
    ASSERT_EQ(varc_get_var(client.get(), "used", value), VAR_OK);
    ASSERT_EQ(std::string(value), std::to_string(i));
  }
}

class VardFaults : public ::testing::Test {
 protected:
  faults::TempFolder dir_;
};

TEST_F(VardFaults, UnwritableTraceFileIsSaidOnceAndVardServes) {
  // An ordinary file used as a folder makes the trace path impossible to open for any user, root
  // included, which file permissions would not.
  faults::write_text(dir_ / "a_file", "");
  Vard vard(dir_.path(), {"--trace-file", dir_ / "a_file" + "/trace.log", "--trace-level", "5"});
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  use(vard, 200);
  EXPECT_EQ(vard.stop(), 0) << vard.process().err();
  // Standard error is read after stop(), when the process has ended and can add no more. The 200
  // rounds make at least 200 calls, so one record per round is enough for the second count.
  std::string err = vard.process().err();
  EXPECT_EQ(faults::count_occurrences(err, "cannot write the trace file"), 1) << err;
  EXPECT_GE(faults::count_occurrences(err, "var:"), 200) << "records go to standard error";
}

TEST_F(VardFaults, UnwritableSettingsFileIsSaidOnceAndVardServes) {
  std::string settings = dir_ / "settings.ini";
  // The settings name other.dat while the constructor passes --file with var.dat. The last check
  // reads vard.file(), so it holds only if the flag wins.
  std::string content = "[var]\npath = " + (dir_ / "other.dat") + "\n";
  faults::write_text(settings, content);
  std::filesystem::create_directories(settings + ".lock");  // no lock can be taken
  // The library says it at level 2, above vard's quiet default.
  Vard vard(dir_.path(), {"--trace-level", "2"});
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  use(vard, 50);
  EXPECT_EQ(vard.stop(), 0) << vard.process().err();
  std::string err = vard.process().err();
  EXPECT_EQ(faults::count_occurrences(err, "can't store"), 1) << err;
  EXPECT_EQ(faults::read_text(settings), content);
  // Rounds run from 0 to 49, so 49 is the value that has to be in the file once vard has ended.
  EXPECT_EQ(saved_value(vard.file(), "used"), "49");
}

class VardOnAFullDisk : public VardFaults, public ::testing::WithParamInterface<DiskKind> {};

// Without a journal, a failed save is what makes writes of what the file
// keeps refused: until a save works again, a persisted value is not written
// (no space left on device), a value that is not persisted still is.
TEST_P(VardOnAFullDisk, AutosaveFailureIsSaidOnceAndTheNextSaveAfterSpaceReturnsWorks) {
  FullDisk disk(GetParam(), dir_ / "disk");
  if (!disk.ready()) GTEST_SKIP() << "no tmpfs here: " << disk.why_not();
  faults::Environment env;
  if (GetParam() == DiskKind::kShim) env["LD_PRELOAD"] = FAULTS_SHIM_PATH;
  Vard vard(dir_.path(), {"--autosave", "0.1", "--journal", "off"}, env,
            disk.folder() + "/var.dat");
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  Client client(vard.endpoint());
  var_info info{};
  std::strcpy(info.name, "x");
  std::strcpy(info.initval, "1");
  info.persist = 1;
  int32_t id = 0;
  ASSERT_EQ(varc_create_var(client.get(), &info, &id), VAR_OK);
  std::strcpy(info.name, "scratch");
  info.persist = 0;
  ASSERT_EQ(varc_create_var(client.get(), &info, &id), VAR_OK);
  ASSERT_TRUE(eventually([&] { return saved_value(vard.file(), "x") == "1"; }));

  disk.fill(0);
  ASSERT_EQ(varc_set_var(client.get(), "x", "2"), VAR_OK);
  ASSERT_TRUE(eventually([&] {
    return faults::count_occurrences(vard.process().err(), "cannot save") >= 1;
  })) << vard.process().err();
  // Several autosaves fail meanwhile; vard serves on and keeps the old file.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(varc_set_var(client.get(), "x", "3"), VAR_ERR_NO_SPACE);
  EXPECT_EQ(varc_set_var(client.get(), "scratch", "3"), VAR_OK);
  std::strcpy(info.name, "late");
  EXPECT_EQ(varc_create_var(client.get(), &info, &id), VAR_ERR_NO_SPACE);
  std::this_thread::sleep_for(500ms);
  char value[VAR_TEXT_SIZE];
  ASSERT_EQ(varc_get_var(client.get(), "x", value), VAR_OK);
  EXPECT_STREQ(value, "2");
  EXPECT_EQ(saved_value(vard.file(), "x"), "1");
  EXPECT_EQ(faults::count_occurrences(vard.process().err(), "cannot save"), 1)
      << vard.process().err();
  // The disk's reason, not the library's code for a file it cannot write,
  // and what writers meet meanwhile.
  EXPECT_EQ(faults::count_occurrences(vard.process().err(),
                                      "cannot save " + vard.file() + ": no space left on device"),
            1)
      << vard.process().err();
  EXPECT_EQ(faults::count_occurrences(vard.process().err(), "bad file"), 0) << vard.process().err();
  EXPECT_EQ(faults::count_occurrences(vard.process().err(),
                                      "remote writes of persisted values and definitions are "
                                      "refused"),
            1)
      << vard.process().err();

  disk.free_space();
  EXPECT_TRUE(eventually([&] { return saved_value(vard.file(), "x") == "2"; }))
      << vard.process().err();
  // Writing resumes by itself once a save has worked.
  EXPECT_TRUE(eventually([&] { return varc_set_var(client.get(), "x", "3") == VAR_OK; }));
  EXPECT_TRUE(eventually([&] { return saved_value(vard.file(), "x") == "3"; }))
      << vard.process().err();
  EXPECT_TRUE(eventually([&] {
    return faults::count_occurrences(vard.process().err(), "again") >= 1;
  })) << vard.process().err();
  EXPECT_EQ(vard.stop(), 0) << vard.process().err();
}

INSTANTIATE_TEST_SUITE_P(Faults, VardOnAFullDisk,
                         ::testing::Values(DiskKind::kTmpfs, DiskKind::kShim),
                         [](const auto &info) { return faults::disk_kind_name(info.param); });

}  // namespace

namespace {

// One figure of the server's status ("" when it does not answer).
std::string status_figure(varc_client *client, const std::string &key) {
  varc_status_item *items = nullptr;
  int32_t count = 0;
  std::string value;
  if (varc_get_status(client, &items, &count) != VAR_OK) return value;
  for (int32_t i = 0; i < count; ++i) {
    if (key == items[i].key) value = items[i].value;
  }
  varc_free_status(items);
  return value;
}

int create_persisted(varc_client *client, const std::string &name) {
  var_info info{};
  std::strncpy(info.name, name.c_str(), sizeof info.name - 1);
  std::strcpy(info.initval, "7");
  info.persist = 1;
  int32_t id = 0;
  return varc_create_var(client, &info, &id);
}

// What a remote writer meets on a full disk, and what a kill -9 then leaves.
enum class DiskPolicy {
  kRefuse,           // the default: refused while the journal cannot write
  kSyncWrites,       // --sync-writes: answered only once on disk
  kKeepWriting,      // --keep-writing-without-disk: today's answers, kept in memory
  kSyncKeepWriting,  // both: a write answered only once on disk cannot be kept in memory
};

bool answers_wait(DiskPolicy policy) {
  return policy == DiskPolicy::kSyncWrites || policy == DiskPolicy::kSyncKeepWriting;
}

struct FullDiskCase {
  DiskKind disk;
  DiskPolicy policy;
};

std::string case_name(const ::testing::TestParamInfo<FullDiskCase> &info) {
  const char *policy = info.param.policy == DiskPolicy::kRefuse        ? "refuse"
                       : info.param.policy == DiskPolicy::kSyncWrites  ? "sync_writes"
                       : info.param.policy == DiskPolicy::kKeepWriting ? "keep_writing"
                                                                       : "sync_and_keep_writing";
  return std::string(faults::disk_kind_name(info.param.disk)) + "_" + policy;
}

class VardJournalOnAFullDisk : public VardFaults,
                               public ::testing::WithParamInterface<FullDiskCase> {};

// 200 persisted creates while the journal cannot append, then kill -9 and a
// restart: every create answered 0 is there, every other one was refused
// with "no space left on device"; a value that is not persisted stays
// writable throughout, and writing resumes by itself when space returns.
TEST_P(VardJournalOnAFullDisk, EveryAcknowledgedCreateSurvivesAKill) {
  const FullDiskCase c = GetParam();
  FullDisk disk(c.disk, dir_ / "disk");
  if (!disk.ready()) GTEST_SKIP() << "no tmpfs here: " << disk.why_not();
  faults::Environment env;
  if (c.disk == DiskKind::kShim) env["LD_PRELOAD"] = FAULTS_SHIM_PATH;
  std::vector<std::string> flags = {"--journal", "on"};
  if (answers_wait(c.policy)) flags.push_back("--sync-writes");
  if (c.policy == DiskPolicy::kKeepWriting || c.policy == DiskPolicy::kSyncKeepWriting)
    flags.push_back("--keep-writing-without-disk");
  const std::string file = disk.folder() + "/var.dat";
  {
    // What was there before the disk filled: in the file, by a clean stop.
    Vard first(dir_.path(), flags, env, file);
    ASSERT_TRUE(first.answering()) << first.process().err();
    Client client(first.endpoint());
    ASSERT_EQ(create_persisted(client.get(), "before"), VAR_OK);
    var_info scratch{};
    std::strcpy(scratch.name, "scratch");
    int32_t id = 0;
    ASSERT_EQ(varc_create_var(client.get(), &scratch, &id), VAR_OK);
    ASSERT_EQ(first.stop(), 0) << first.process().err();
  }
  std::vector<std::string> acknowledged;
  {
    Vard vard(dir_.path(), flags, env, file);
    ASSERT_TRUE(vard.answering()) << vard.process().err();
    Client client(vard.endpoint());
    ASSERT_EQ(status_figure(client.get(), "journal"), "appending");

    // Without --sync-writes a write is answered before its group is
    // appended: the one that meets the full disk first shows the journal
    // failing, and from then on every write of a kept value is refused.
    disk.fill(answers_wait(c.policy) ? 2048 : 0);
    if (!answers_wait(c.policy)) {
      // (A tmpfs still takes what fits the journal's last page.)
      int n = 0;
      ASSERT_TRUE(eventually([&] {
        const int rc = varc_set_var(client.get(), "before", std::to_string(++n).c_str());
        EXPECT_TRUE(rc == VAR_OK || rc == VAR_ERR_NO_SPACE) << rc;
        return status_figure(client.get(), "journal") == "failing";
      })) << vard.process().err();
      EXPECT_EQ(status_figure(client.get(), "disk"), c.policy == DiskPolicy::kRefuse
                                                         ? "failing, writes refused"
                                                         : "failing, writes kept in memory");
    }
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
      const std::string name = "p" + std::to_string(i);
      const int rc = create_persisted(client.get(), name);
      if (rc == VAR_OK) {
        acknowledged.push_back(name);
      } else {
        EXPECT_EQ(rc, VAR_ERR_NO_SPACE) << name;
        EXPECT_STREQ(varc_result_word(rc), "no space left on device");
        ++refused;
      }
      if (i % 50 == 0) {
        EXPECT_EQ(varc_set_var(client.get(), "scratch", "x"), VAR_OK) << i;
      }
    }
    if (c.policy == DiskPolicy::kKeepWriting) {
      EXPECT_EQ(refused, 0);
    } else {
      EXPECT_GT(refused, 0);
      if (c.policy == DiskPolicy::kRefuse) {
        EXPECT_EQ(refused, 200);
      }
      EXPECT_EQ(status_figure(client.get(), "disk"), "failing, writes refused");
    }
    if (c.policy == DiskPolicy::kKeepWriting) {
      // Kept in memory: the journal catches up once space returns.
      disk.free_space();
      ASSERT_TRUE(eventually([&] { return status_figure(client.get(), "journal") == "appending"; }))
          << vard.process().err();
      // Said at vard's default trace level, as the failure was.
      EXPECT_TRUE(eventually([&] {
        return faults::count_occurrences(vard.process().err(), "written again.") == 1;
      })) << vard.process().err();
    }
    // The log says what remote writers met while the journal could not write.
    EXPECT_GE(faults::count_occurrences(
                  vard.process().err(),
                  c.policy == DiskPolicy::kKeepWriting
                      ? "remote writes are taken into memory only"
                      : "remote writes of persisted values and definitions are refused"),
              1)
        << vard.process().err();
    vard.process().signal(SIGKILL);
    vard.process().wait(60s);
  }
  disk.free_space();
  Vard again(dir_.path(), flags, env, file);
  ASSERT_TRUE(again.answering()) << again.process().err();
  Client client(again.endpoint());
  for (const std::string &name : acknowledged) {
    int32_t id = 0;
    EXPECT_EQ(varc_get_var_id(client.get(), name.c_str(), &id), VAR_OK);
    EXPECT_GT(id, 0) << name << " was answered 0 and is gone";
  }
  // Values answered before the journal found the disk full were answered
  // before their group: a kill while the disk is still full loses them, as
  // a crash loses the last group interval.  The variables stay.
  char value[VAR_TEXT_SIZE];
  EXPECT_EQ(varc_get_var(client.get(), "before", value), VAR_OK);
  // Writing goes on after the restart, with the space back.
  EXPECT_EQ(create_persisted(client.get(), "after"), VAR_OK);
  EXPECT_EQ(again.stop(), 0) << again.process().err();
}

INSTANTIATE_TEST_SUITE_P(Faults, VardJournalOnAFullDisk,
                         ::testing::Values(FullDiskCase{DiskKind::kTmpfs, DiskPolicy::kRefuse},
                                           FullDiskCase{DiskKind::kShim, DiskPolicy::kRefuse},
                                           FullDiskCase{DiskKind::kTmpfs, DiskPolicy::kSyncWrites},
                                           FullDiskCase{DiskKind::kShim, DiskPolicy::kSyncWrites},
                                           FullDiskCase{DiskKind::kShim, DiskPolicy::kKeepWriting},
                                           FullDiskCase{DiskKind::kShim,
                                                        DiskPolicy::kSyncKeepWriting}),
                         case_name);

}  // namespace

namespace {

// A journal that cannot start is a start-up failure: vard ends with the
// reason before it serves, where it once said "journal on" and served
// writes that only a save could keep.
TEST_F(VardFaults, AJournalThatCannotStartEndsTheStart) {
  FullDisk disk(DiskKind::kShim, dir_ / "disk");
  ASSERT_TRUE(disk.ready()) << disk.why_not();
  faults::Environment env;
  env["LD_PRELOAD"] = FAULTS_SHIM_PATH;
  const std::string file = disk.folder() + "/var.dat";
  {
    Vard first(dir_.path(), {}, env, file);
    ASSERT_TRUE(first.answering()) << first.process().err();
    ASSERT_EQ(first.stop(), 0) << first.process().err();
  }
  disk.fill(0);
  Vard vard(dir_.path(), {}, env, file);
  const auto status = vard.process().wait(60s);
  ASSERT_TRUE(status.has_value()) << "vard served without its journal";
  EXPECT_EQ(*status, 1);
  const std::string err = vard.process().err();
  EXPECT_NE(err.find("did not start: cannot start the journal: No space left on device"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("info: serving"), std::string::npos) << err;
}

}  // namespace
