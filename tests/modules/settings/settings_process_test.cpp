// Processes setting keys at once, what a write leaves behind, and the
// module's exported symbols.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "settings_test_support.h"
#include "varstore/varstore.h"

namespace settings_test {
namespace {

using SettingsProcessTest = SettingsFileTest;

// Tests the settings module from outside, by its entries, its folder and its symbol table. Six
// forked children set keys in one file while the parent waits; the parent reads back through the
// fixture's module_ only after it has reaped them all. VARSTORE_SETTINGS, set by the fixture
// before the fork, leads every process to the same file. The other tests rewrite one key within a
// single process and list the module's dynamic symbols with readelf.
TEST_F(SettingsProcessTest, ProcessesSettingDifferentKeysAtOnceLoseNone) {
  write_file(settings_file(), "; shared by all\n[var]\npath = /keep\n");
  constexpr int kProcesses = 6;
  constexpr int kKeysEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsModule own;
      int failures = 0;
      for (int i = 0; i < kKeysEach; ++i) {
        // Three processes share each section, so they compete inside it too: process 4 writes p4k0
        // to p4k14 into section p0.
        std::string section = "p" + std::to_string(p % 2);
        std::string key = "p" + std::to_string(p) + "k" + std::to_string(i);
        if (own.set(section.c_str(), key.c_str(), key.c_str()) != 0) ++failures;
      }
      // _exit keeps the child out of the parent's checks and fixture teardown; its failures travel
      // back as the exit status.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    std::string section = "p" + std::to_string(p % 2);
    for (int i = 0; i < kKeysEach; ++i) {
      std::string key = "p" + std::to_string(p) + "k" + std::to_string(i);
      EXPECT_EQ(module_.value(section.c_str(), key.c_str()), key);
    }
  }
  EXPECT_EQ(module_.value("var", "path"), "/keep");
  std::string text = read_file(settings_file());
  // rfind from position 0 matches only at the start, so the comment and the first section must
  // stay on top, unchanged.
  EXPECT_EQ(text.rfind("; shared by all\n[var]\npath = /keep\n", 0), 0u) << text;
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"settings.ini", "settings.ini.lock"}));
}

TEST_F(SettingsProcessTest, WritesLeaveNoTemporaryFileBehind) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(module_.set("var", "path", ("/p" + std::to_string(i)).c_str()), 0);
  }
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"settings.ini", "settings.ini.lock"}));
  EXPECT_EQ(read_file(settings_file()), "[var]\npath = /p19\n");
}

TEST(SettingsModuleElf, ExportsOnlyItsEntriesAndNoUniqueSymbol) {
  std::string command = std::string("readelf --dyn-syms -W '") + kModulePath + "'";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::set<std::string> defined;
  bool any_unique = false;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    std::istringstream row(buffer);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Title lines have too few columns and are skipped; the column header does parse, hence the
    // "Ndx" test below. UND marks imports.
    if (!(row >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
    row >> name;
    // glibc keeps a library with a unique symbol loaded even after dlclose.
    if (bind == "UNIQUE") any_unique = true;
    if (ndx != "UND" && ndx != "Ndx" && !name.empty()) defined.insert(name);
  }
  EXPECT_EQ(defined, (std::set<std::string>{"settings_get", "settings_keys", "settings_set"}));
  EXPECT_FALSE(any_unique);
}

}  // namespace
}  // namespace settings_test
