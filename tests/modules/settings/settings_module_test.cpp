// settings_get, settings_set and settings_keys: where the file is, what a
// missing or unusable file gives, changes seen, and per-thread copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "settings_test_support.h"
#include "varstore/varstore.h"

namespace settings_test {
namespace {

using SettingsModuleTest = SettingsFileTest;

TEST_F(SettingsModuleTest, SetThenGetRoundTrips) {
  EXPECT_EQ(module_.set("var", "path", "/data/var.dat"), 0);
  EXPECT_EQ(module_.value("var", "path"), "/data/var.dat");
  EXPECT_EQ(module_.set("var", "path", "/data/other.dat"), 0);
  EXPECT_EQ(module_.set("var", "mode", "fast"), 0);
  // The same key in another section must leave [var] as it is.
  EXPECT_EQ(module_.set("net", "path", "/n"), 0);
  EXPECT_EQ(module_.value("var", "path"), "/data/other.dat");
  EXPECT_EQ(module_.value("var", "mode"), "fast");
  EXPECT_EQ(module_.value("net", "path"), "/n");
  EXPECT_EQ(module_.value("var", "none"), std::nullopt);
  EXPECT_EQ(module_.value("none", "path"), std::nullopt);
  EXPECT_EQ(module_.get(nullptr, "path"), nullptr);
  EXPECT_EQ(module_.get("var", nullptr), nullptr);
  // The exact text shows that a replaced value keeps its place, a new key goes to the end of its
  // section, and a new section follows after a blank line.
  EXPECT_EQ(read_file(settings_file()),
            "[var]\npath = /data/other.dat\nmode = fast\n\n[net]\npath = /n\n");
}

TEST_F(SettingsModuleTest, MissingFileHoldsNothingAndIsMadeWithItsFolders) {
  std::string nested = dir_.file("a/b/c/settings.ini");
  setenv("VARSTORE_SETTINGS", nested.c_str(), 1);
  EXPECT_EQ(module_.get("var", "path"), nullptr);
  // Reading must not create anything; only the set below makes the folders.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));
  ASSERT_EQ(module_.set("var", "path", "/p"), 0);
  EXPECT_EQ(read_file(nested), "[var]\npath = /p\n");
  EXPECT_EQ(module_.value("var", "path"), "/p");
  struct stat info {};
  ASSERT_EQ(stat(dir_.file("a/b").c_str(), &info), 0);
  // New folders and the new file are for their owner alone: 0700 and 0600.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(nested.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsModuleTest, PlantedLockLinkIsNotFollowed) {
  const std::string elsewhere = dir_.file("elsewhere");
  // The link points to a file that does not exist. Opening the lock through it with creation would
  // make that file, so its absence afterwards shows that the link was not followed.
  ASSERT_EQ(symlink(elsewhere.c_str(), (settings_file() + ".lock").c_str()), 0);
  EXPECT_EQ(module_.set("var", "path", "/p"), VAR_ERR_OPEN);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(SettingsModuleTest, PathFollowsTheEnvironmentOnEveryCall) {
  clear_settings_environment();
  std::string home = dir_.file("home");
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  struct Case {
    std::optional<std::string> settings;  // VARSTORE_SETTINGS, nullopt: unset
    std::optional<std::string> config;    // XDG_CONFIG_HOME, nullopt: unset
    std::string expected;                 // file that the setting lands in
  };
  // A non-empty VARSTORE_SETTINGS wins, then XDG_CONFIG_HOME if it is an absolute path, then
  // .config under HOME. An empty variable counts as unset, and a relative XDG_CONFIG_HOME is
  // passed over.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, home + "/.config/varstore/settings.ini"},
      {std::nullopt, "", home + "/.config/varstore/settings.ini"},
      {std::nullopt, "relative/config", home + "/.config/varstore/settings.ini"},
      {std::nullopt, dir_.file("xdg"), dir_.file("xdg") + "/varstore/settings.ini"},
      {dir_.file("own.ini"), dir_.file("xdg"), dir_.file("own.ini")},
      {"", dir_.file("xdg2"), dir_.file("xdg2") + "/varstore/settings.ini"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.settings)
      setenv("VARSTORE_SETTINGS", c.settings->c_str(), 1);
    else
      unsetenv("VARSTORE_SETTINGS");
    if (c.config)
      setenv("XDG_CONFIG_HOME", c.config->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    // The first three cases land in the same file, so each writes its own value (case0, case1,
    // case2); a set that went elsewhere would leave the earlier value there.
    std::string value = "case" + std::to_string(n++);
    ASSERT_EQ(module_.set("var", "path", value.c_str()), 0);
    EXPECT_EQ(module_.value("var", "path"), value);
    EXPECT_EQ(read_file(c.expected), "[var]\npath = " + value + "\n");
  }
  setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(SettingsModuleTest, ChangeByAnotherWriterIsSeen) {
  write_file(settings_file(), "[var]\npath = /one\n");
  EXPECT_EQ(module_.value("var", "path"), "/one");
  // Rewritten in place at once: same inode and size, maybe the same time stamp.
  write_file(settings_file(), "[var]\npath = /two\n");
  EXPECT_EQ(module_.value("var", "path"), "/two");

  // Replaced by another process through the module.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child uses a module object of its own, and _exit ends it without the parent's exit
    // handlers or the rest of the test. Its exit code carries the result, since a failed
    // expectation in the child would not reach the parent.
    SettingsModule own;
    _exit(own.set("var", "path", "/three") == 0 ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure that the child's write is complete before the parent reads.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(module_.value("var", "path"), "/three");

  // Removed: no setting any more.
  std::filesystem::remove(settings_file());
  // A copy parsed earlier must not outlive the file.
  EXPECT_EQ(module_.get("var", "path"), nullptr);
}

TEST_F(SettingsModuleTest, SettledFileIsReadAgainOnlyWhenItChanges) {
  write_file(settings_file(), "[var]\npath = /old\n");
  // Older than the reader's one-second window, so the parsed copy is kept.
  std::filesystem::last_write_time(
      settings_file(), std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
  // This read leaves a parsed copy behind, which the next one must find outdated. The new text
  // differs in time stamp and also in size, 20 bytes against 18.
  EXPECT_EQ(module_.value("var", "path"), "/old");
  write_file(settings_file(), "[var]\npath = /newer\n");
  EXPECT_EQ(module_.value("var", "path"), "/newer");
}

TEST_F(SettingsModuleTest, UnusableFileGivesOpenErrorAndChangesNothing) {
  write_file(dir_.file("plain"), "a regular file\n");
  std::filesystem::create_directory(dir_.file("folder.ini"));
  // In the first path a regular file stands where a folder is needed; in the second the settings
  // file is itself a folder. Reading gives no value in both cases, and only set reports the error.
  for (std::string path : {dir_.file("plain") + "/settings.ini", dir_.file("folder.ini")}) {
    SCOPED_TRACE(path);
    setenv("VARSTORE_SETTINGS", path.c_str(), 1);
    EXPECT_EQ(module_.get("var", "path"), nullptr);
    EXPECT_EQ(module_.set("var", "path", "/p"), VAR_ERR_OPEN);
  }
  EXPECT_EQ(read_file(dir_.file("plain")), "a regular file\n");
  // No temporary or lock file may be left inside the folder either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("folder.ini")));
}

TEST_F(SettingsModuleTest, KeysOfASectionAreListedWhateverTheBuffer) {
  char list[64];
  EXPECT_EQ(module_.keys("vard", list, sizeof list), 0) << "no file: no key";
  EXPECT_STREQ(list, "");
  write_file(settings_file(),
             "[vard]\nzeta = 1\nautosave = 2\n[var]\npath = /p\n[vard]\nzeta = 3\n");
  // The two [vard] sections count as one and zeta is listed once, after autosave although the file
  // has it first. The length is 9 + 5 = 14 with the newlines and without the terminator.
  EXPECT_EQ(module_.keys("vard", list, sizeof list), 14);
  EXPECT_STREQ(list, "autosave\nzeta\n");
  EXPECT_EQ(module_.keys("vard", list, 5), 14) << "the whole length, however little fits";
  // Five bytes hold four characters and the terminator.
  EXPECT_STREQ(list, "auto");
  // A null buffer of size 0 asks for the length alone; a null buffer with any other size, as
  // below, is a parameter error.
  EXPECT_EQ(module_.keys("vard", nullptr, 0), 14);
  EXPECT_EQ(module_.keys("none", list, sizeof list), 0);
  EXPECT_EQ(module_.keys(nullptr, list, sizeof list), VAR_ERR_PARAM);
  EXPECT_EQ(module_.keys("vard", nullptr, 8), VAR_ERR_PARAM);
  std::filesystem::create_directory(dir_.file("folder.ini"));
  setenv("VARSTORE_SETTINGS", dir_.file("folder.ini").c_str(), 1);
  // Unlike a missing file, which has 0 keys, an unusable one is an error.
  EXPECT_EQ(module_.keys("vard", list, sizeof list), VAR_ERR_OPEN);
}

TEST_F(SettingsModuleTest, ReplacingKeepsPermissionsAndSymbolicLinks) {
  std::filesystem::create_directory(dir_.file("real"));
  std::string target = dir_.file("real/target.ini");
  write_file(target, "[var]\npath = /a\n");
  // Differs from the 0600 of a newly made file, so the check below can tell kept permissions from
  // fresh ones.
  chmod(target.c_str(), 0640);
  std::filesystem::create_symlink(target, settings_file());
  ASSERT_EQ(module_.set("var", "path", "/b"), 0);
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // the target with its old text.
  EXPECT_TRUE(std::filesystem::is_symlink(settings_file()));
  EXPECT_EQ(read_file(target), "[var]\npath = /b\n");
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(module_.value("var", "path"), "/b");
}

TEST_F(SettingsModuleTest, EachThreadKeepsItsOwnCopy) {
  ASSERT_EQ(module_.set("var", "a", "value of a"), 0);
  ASSERT_EQ(module_.set("var", "b", "value of b"), 0);
  // The pointer is held while the other thread calls get 100 times. A buffer shared between
  // threads would by then hold "value of b" or be gone.
  const char *mine = module_.get("var", "a");
  ASSERT_NE(mine, nullptr);
  std::thread other([this] {
    for (int i = 0; i < 100; ++i) {
      const char *theirs = module_.get("var", "b");
      ASSERT_NE(theirs, nullptr);
      // A failed ASSERT in here leaves only the lambda, not the test.
      EXPECT_STREQ(theirs, "value of b");
    }
  });
  other.join();
  EXPECT_STREQ(mine, "value of a");
}

// All threads write to one section of one file, so each set has to carry over what the others
// wrote in the meantime; two overlapping rewrites without a lock would lose a key.
TEST_F(SettingsModuleTest, ThreadsSettingDifferentKeysLoseNone) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kKeysEach; ++i) {
        std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
        EXPECT_EQ(module_.set("threads", key.c_str(), key.c_str()), 0);
        EXPECT_EQ(module_.value("threads", key.c_str()), key);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // All 4 * 20 = 80 keys are read again after the join, because a key seen right after its own set
  // could still be dropped by a later set from another thread.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysEach; ++i) {
      std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
      EXPECT_EQ(module_.value("threads", key.c_str()), key);
    }
  }
}

}  // namespace
}  // namespace settings_test
