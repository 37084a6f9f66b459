// Helpers of the settings module tests: a fresh temporary folder, the module
// loaded by dlopen from the build tree, and whole-file reads and writes.
#ifndef VARSTORE_TESTS_SETTINGS_TEST_SUPPORT_H
#define VARSTORE_TESTS_SETTINGS_TEST_SUPPORT_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "../../support/temp_dir.h"
#include "varstore/companion.h"

namespace settings_test {

// Gives each settings test a freshly opened module handle and a settings file in its own folder.
// SettingsFileTest builds both members first, then SetUp points VARSTORE_SETTINGS at that file, so
// entries are to be called only from then on. Tests call the module through its function pointers
// and use the file helpers to prepare or inspect the disk without it.
inline constexpr const char *kModulePath = SETTINGS_MODULE_PATH;

// A temporary folder of the test's own.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("settings-test") {}
};

// Owns one dlopen handle. The entry pointers are valid only while it lives, and a copy would close
// the handle twice.
class SettingsModule {
 public:
  SettingsModule() {
    handle_ = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      // This records a failure but does not end the test; the entry pointers stay null.
      ADD_FAILURE() << dlerror();
      return;
    }
    get = reinterpret_cast<settings_get_fn>(dlsym(handle_, "settings_get"));
    set = reinterpret_cast<settings_set_fn>(dlsym(handle_, "settings_set"));
    keys = reinterpret_cast<settings_keys_fn>(dlsym(handle_, "settings_keys"));
    EXPECT_NE(get, nullptr);
    EXPECT_NE(set, nullptr);
    EXPECT_NE(keys, nullptr);
  }
  ~SettingsModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  SettingsModule(const SettingsModule &) = delete;
  SettingsModule &operator=(const SettingsModule &) = delete;

  // The value as a copy; nullopt for NULL.
  std::optional<std::string> value(const char *section, const char *key) const {
    const char *text = get(section, key);
    if (text == nullptr) return std::nullopt;
    // An empty value comes back as an empty string, distinct from a missing one.
    return std::string(text);
  }

  settings_get_fn get = nullptr;
  settings_set_fn set = nullptr;
  settings_keys_fn keys = nullptr;

 private:
  void *handle_ = nullptr;
};

inline void clear_settings_environment() {
  unsetenv("VARSTORE_SETTINGS");
  unsetenv("XDG_CONFIG_HOME");
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string &path, const std::string &text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::set<std::string> names_in(const std::filesystem::path &folder) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A test with its own settings file, named by VARSTORE_SETTINGS.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_settings_environment();
    setenv("VARSTORE_SETTINGS", settings_file().c_str(), 1);
  }
  void TearDown() override { clear_settings_environment(); }
  std::string settings_file() const { return dir_.file("settings.ini"); }

  // Members go in reverse order: the module is closed before its folder object is destroyed.
  TempDir dir_;
  SettingsModule module_;
};

}  // namespace settings_test

#endif
