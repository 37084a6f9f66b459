// The library with the settings and trace modules that come with it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "varstore/varstore.h"

namespace fs = std::filesystem;

namespace {

// Runs the library on real files, kept in a temporary directory of each test's own. SetUp points
// the environment variables at that directory but leaves var_init to the test, so that a test can
// first write settings or choose a trace level. The tests then go through the public calls and
// read the settings and trace files back as text. TearDown shuts the library down before it
// removes the directory.
class RealModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    // The process id keeps parallel runs apart and the serial keeps the tests of one run apart.
    dir_ = fs::temp_directory_path() /
           ("varstore-real-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    // A directory left by an earlier process with the same id would bring stale files, so it is
    // emptied first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_ = dir_ / "settings.ini";
    trace_ = dir_ / "trace.log";
    setenv("VARSTORE_SETTINGS", settings_.c_str(), 1);
    setenv("VARSTORE_TRACE_FILE", trace_.c_str(), 1);
    setenv("VARSTORE_RPC_ENDPOINT", ("ipc://" + (dir_ / "rpc").string()).c_str(), 1);
    // The environment outlives a test, so a level set by another test is removed here.
    unsetenv("VARSTORE_TRACE_LEVEL");
  }
  void TearDown() override {
    var_deinit();
    fs::remove_all(dir_);
  }
  static std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void make(const char *name, const char *initval, int persist) {
    var_info info{};
    std::snprintf(info.name, sizeof info.name, "%s", name);
    std::snprintf(info.initval, sizeof info.initval, "%s", initval);
    info.persist = persist;
    ASSERT_EQ(create_var(&info), VAR_OK);
  }
  fs::path dir_, settings_, trace_;
};

TEST_F(RealModulesTest, LoadFollowsAndStoresTheSetting) {
  std::string first = (dir_ / "first.dat").string();
  std::string second = (dir_ / "second.dat").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // var_init runs.
  std::ofstream(settings_) << "; plant settings\n[var]\npath = " << first << "\n[other]\nk = v\n";
  var_init();
  EXPECT_EQ(var_load(nullptr), VAR_ERR_OPEN);  // the setting's file, not there yet
  make("speed", "7", 1);
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_TRUE(fs::exists(first));

  // Another path becomes the setting; the rest of the file stays.
  EXPECT_EQ(var_load(second.c_str()), VAR_ERR_OPEN);
  std::string ini = slurp(settings_);
  EXPECT_NE(ini.find(second), std::string::npos) << ini;
  EXPECT_NE(ini.find("; plant settings"), std::string::npos);
  EXPECT_NE(ini.find("k = v"), std::string::npos);

  var_deinit();
  var_init();
  // The setting goes back to the first file only after var_init. The load below succeeds because
  // var_load(nullptr) looks the path up when called; second.dat was never saved and would give
  // VAR_ERR_OPEN.
  std::ofstream(settings_) << "[var]\npath=" << first << "\n";
  ASSERT_EQ(var_load(nullptr), VAR_OK);
  EXPECT_EQ(get_int_var("speed"), 7);
}

TEST_F(RealModulesTest, TraceFileHoldsLinesUpToTheConfiguredLevel) {
  setenv("VARSTORE_TRACE_LEVEL", "5", 1);
  var_init();
  make("v", "1", 0);                               // level 4 and 5
  set_int_var("v", 2);                             // level 5
  get_int_var("v");                                // level 6: filtered
  var_load((dir_ / "missing" / "x.dat").c_str());  // level 2
  std::string bad(dir_ / "bad.dat");
  std::ofstream(bad) << "abc";
  var_load(bad.c_str());  // level 1
  var_deinit();           // flushes the module
  std::string log = slurp(trace_);
  EXPECT_NE(log.find("[4] create var name:v desc: val:1."), std::string::npos) << log;
  EXPECT_NE(log.find("[5] var:101 = 2"), std::string::npos);
  EXPECT_EQ(log.find("get var:101"), std::string::npos);
  EXPECT_NE(log.find("[2] File:manage CVarManage::ReadCfg(Line:"), std::string::npos);
  EXPECT_NE(log.find("[1] File:manage CVarManage::ReadCfg(Line:"), std::string::npos);
  EXPECT_NE(log.find("can't read version. pls check."), std::string::npos);
}

}  // namespace
