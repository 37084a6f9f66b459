// A host of the library whose trace file or settings file cannot be
// written: it goes on working, and the failure is said once.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "full_disk.h"
#include "process.h"

namespace {

using faults::DiskKind;
using faults::FullDisk;

constexpr int kRounds = 7;  // odd: the last round loads b.dat
constexpr const char *kTraceNotice = "cannot write the trace file";
constexpr const char *kSettingNotice = "can't store";

enum class Breakage { kBelowAFile, kAFolder, kFullTmpfs, kFullShim, kNone };

struct BreakCase {
  Breakage how;
  const char *name;
};

void PrintTo(const BreakCase &c, std::ostream *out) {
  *out << c.name;
}

class HostFaults : public ::testing::TestWithParam<BreakCase> {
 protected:
  // A place for the broken file: a path below a regular file, a folder, a
  // full disk, or (kNone) a good folder.  Skips when no tmpfs can be had.
  std::string broken_place(const std::string &name) {
    switch (GetParam().how) {
      case Breakage::kBelowAFile:
        faults::write_text(dir_ / "a_file", "");
        return dir_ / "a_file" + "/" + name;
      case Breakage::kAFolder:
        std::filesystem::create_directories(dir_ / name);
        return dir_ / name;
      case Breakage::kFullTmpfs:
      case Breakage::kFullShim:
        disk_ = std::make_unique<FullDisk>(
            GetParam().how == Breakage::kFullTmpfs ? DiskKind::kTmpfs : DiskKind::kShim,
            dir_ / "disk");
        if (!disk_->ready()) return "";
        return disk_->folder() + "/" + name;
      case Breakage::kNone:
        return dir_ / name;
    }
    return "";
  }

  std::unique_ptr<faults::Process> run_host(const faults::Environment &extra) {
    faults::Environment env = faults::program_environment();
    env["VARSTORE_RPC_ENDPOINT"] = "ipc://" + (dir_ / "rpc");
    env["VARSTORE_TRACE_LEVEL"] = "4";
    env.erase("VARSTORE_TRACE_FILE");
    for (const auto &[k, v] : extra) env[k] = v;
    auto host = std::make_unique<faults::Process>(
        std::vector<std::string>{FAULTS_HOST_PATH, dir_ / "a.dat", dir_ / "b.dat",
                                 std::to_string(kRounds)},
        env, dir_ / "host");
    EXPECT_TRUE(host->started());
    EXPECT_EQ(host->wait(std::chrono::seconds(120)), 0) << host->out() << host->err();
    EXPECT_NE(host->out().find("done ok"), std::string::npos) << host->out();
    return host;
  }

  faults::TempFolder dir_;
  std::unique_ptr<FullDisk> disk_;
};

const BreakCase kTraceCases[] = {
    {Breakage::kBelowAFile, "below_a_file"},
    {Breakage::kAFolder, "a_folder"},
    {Breakage::kFullTmpfs, "full_tmpfs"},
    {Breakage::kFullShim, "full_shim"},
};

class UnwritableTraceFile : public HostFaults {};

TEST_P(UnwritableTraceFile, HostGoesOnAndTheTraceSaysSoOnceOnStandardError) {
  std::string trace = broken_place("trace.log");
  if (trace.empty()) GTEST_SKIP() << "no tmpfs here: " << disk_->why_not();
  if (disk_) disk_->fill(0);
  auto host =
      run_host({{"VARSTORE_TRACE_FILE", trace}, {"VARSTORE_SETTINGS", dir_ / "settings.ini"}});
  std::string err = host->err();
  EXPECT_EQ(faults::count_occurrences(err, kTraceNotice), 1) << err;
  // The records go to standard error instead.
  EXPECT_GE(faults::count_occurrences(err, "save var file."), kRounds) << err;
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableTraceFile, ::testing::ValuesIn(kTraceCases),
                         [](const auto &info) { return std::string(info.param.name); });

const BreakCase kSettingsCases[] = {
    {Breakage::kAFolder, "lock_is_a_folder"},
    {Breakage::kFullTmpfs, "full_tmpfs"},
    {Breakage::kFullShim, "full_shim"},
    {Breakage::kNone, "writable"},
};

class UnwritableSettingsFile : public HostFaults {};

// The setting names a.dat; loading b.dat stores b.dat as the setting, which
// fails when the settings file cannot be written.
TEST_P(UnwritableSettingsFile, HostGoesOnAndTheLibrarySaysSoOnce) {
  std::string settings;
  if (GetParam().how == Breakage::kAFolder) {
    settings = dir_ / "settings.ini";
    std::filesystem::create_directories(settings + ".lock");  // no lock can be taken
  } else {
    settings = broken_place("settings.ini");
    if (settings.empty()) GTEST_SKIP() << "no tmpfs here: " << disk_->why_not();
  }
  std::string content = "[var]\npath = " + (dir_ / "a.dat") + "\n";
  faults::write_text(settings, content);
  if (disk_) disk_->fill(0);

  auto host = run_host({{"VARSTORE_SETTINGS", settings}});
  std::string err = host->err();
  if (GetParam().how == Breakage::kNone) {
    EXPECT_EQ(faults::count_occurrences(err, kSettingNotice), 0) << err;
    EXPECT_NE(faults::read_text(settings), content) << "the setting follows the loads";
  } else {
    EXPECT_EQ(faults::count_occurrences(err, kSettingNotice), 1) << err;
    EXPECT_EQ(faults::read_text(settings), content);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableSettingsFile, ::testing::ValuesIn(kSettingsCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
