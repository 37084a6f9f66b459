// Common fixture of the library's tests: a stopped library and a clean fake
// world before and after each test, in a temporary working folder.
#ifndef VARSTORE_TESTS_TEST_ENV_H
#define VARSTORE_TESTS_TEST_ENV_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fake_world.h"
#include "varstore/varstore.h"

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    var_deinit();
    FakeWorld::get().reset();
    namespace fs = std::filesystem;
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("varstore-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    var_deinit();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  // A path inside the test's folder.
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // Creates a variable; returns its id.
  static int make(const char *name, const char *initval = "0", int persist = 0,
                  const char *desc = "", int requested_id = 0) {
    var_info info{};
    info.id = requested_id;
    std::snprintf(info.name, sizeof info.name, "%s", name);
    std::snprintf(info.desc, sizeof info.desc, "%s", desc);
    std::snprintf(info.initval, sizeof info.initval, "%s", initval);
    info.persist = persist;
    int r = create_var(&info);
    EXPECT_EQ(r, VAR_OK) << name;
    return info.id;
  }

  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
};

#endif
