// vard with a trace file, a settings file or a variable file that cannot be
// written: it goes on serving and says so once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "full_disk.h"
#include "process.h"
#include "vard_process.h"

namespace {

using namespace std::chrono_literals;
using faults::Client;
using faults::DiskKind;
using faults::FullDisk;
using faults::Vard;

bool eventually(const std::function<bool()> &condition, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The initval of the variable of that name in a whole variable file.
std::optional<std::string> saved_value(const std::string &file, const std::string &name) {
  std::string bytes = faults::read_text(file);
  if (bytes.size() < 8) return std::nullopt;
  int32_t count = 0;
  std::memcpy(&count, bytes.data() + 4, 4);
  if (count < 0 || bytes.size() != 8 + sizeof(var_info) * static_cast<size_t>(count)) {
    return std::nullopt;
  }
  for (int32_t i = 0; i < count; ++i) {
    var_info r;
    std::memcpy(&r, bytes.data() + 8 + sizeof r * static_cast<size_t>(i), sizeof r);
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
  var_info info{};
  std::strcpy(info.name, "used");
  std::strcpy(info.initval, "0");
  info.persist = 1;
  int32_t id = 0;
  int rc = varc_create_var(client.get(), &info, &id);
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
  faults::write_text(dir_ / "a_file", "");
  Vard vard(dir_.path(), {"--trace-file", dir_ / "a_file" + "/trace.log", "--trace-level", "5"});
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  use(vard, 200);
  EXPECT_EQ(vard.stop(), 0) << vard.process().err();
  std::string err = vard.process().err();
  EXPECT_EQ(faults::count_occurrences(err, "cannot write the trace file"), 1) << err;
  EXPECT_GE(faults::count_occurrences(err, "var:"), 200) << "records go to standard error";
}

TEST_F(VardFaults, UnwritableSettingsFileIsSaidOnceAndVardServes) {
  std::string settings = dir_ / "settings.ini";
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
  EXPECT_EQ(saved_value(vard.file(), "used"), "49");
}

class VardOnAFullDisk : public VardFaults, public ::testing::WithParamInterface<DiskKind> {};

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
  ASSERT_TRUE(eventually([&] { return saved_value(vard.file(), "x") == "1"; }));

  disk.fill(0);
  ASSERT_EQ(varc_set_var(client.get(), "x", "2"), VAR_OK);
  ASSERT_TRUE(eventually([&] {
    return faults::count_occurrences(vard.process().err(), "cannot save") >= 1;
  })) << vard.process().err();
  // Several autosaves fail meanwhile; vard serves on and keeps the old file.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(varc_set_var(client.get(), "x", "3"), VAR_OK);
  std::this_thread::sleep_for(500ms);
  char value[VAR_TEXT_SIZE];
  ASSERT_EQ(varc_get_var(client.get(), "x", value), VAR_OK);
  EXPECT_STREQ(value, "3");
  EXPECT_EQ(saved_value(vard.file(), "x"), "1");
  EXPECT_EQ(faults::count_occurrences(vard.process().err(), "cannot save"), 1)
      << vard.process().err();
  // The system's reason, not only the library's code.
  EXPECT_EQ(faults::count_occurrences(vard.process().err(), "No space left on device"), 1)
      << vard.process().err();

  disk.free_space();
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
