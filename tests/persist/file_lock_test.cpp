// Two host processes on one variable file: the one that loaded it first
// holds it, the other's var_load is refused and touches nothing, a holder
// killed with SIGKILL leaves no lock, and the holder counts the refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "killed_child.h"
#include "store/registry.h"
#include "var_file_bytes.h"

namespace {

namespace fs = std::filesystem;
using varfile::read_file;

constexpr int kVariables = 5;

// A host that loads the file and saves in a loop (exit 3 when its load is
// refused); it runs without companion modules, so with no journal.
KilledChild host_on(const std::string &file) {
  return KilledChild(SAVE_LOOP_CHILD, {file, "0", std::to_string(kVariables)}, {"LD_LIBRARY_PATH="},
                     {"LD_LIBRARY_PATH=" VARSTORE_BROKEN_FAKES});
}

using FileLockTest = VarFileTest;

TEST_F(FileLockTest, SecondHostIsRefusedTheFileAndAKilledHolderLeavesNoLock) {
  const std::string file = path("shared.dat");
  std::vector<var_info> initial;
  for (int i = 0; i < kVariables; ++i)
    initial.push_back(varfile::record("v" + std::to_string(i), "initial", i + 1, 1));
  varfile::write_file(file, varfile::file_bytes(initial));
  make("mine", "1", 1);  // pending here: a refused load must not save it anywhere
  const std::string before = GetVarManage()->file_path();

  KilledChild holder = host_on(file);
  ASSERT_TRUE(holder.wait_for_report()) << "the host did not save";
  const pid_t holder_pid = holder.pid();
  const std::string held = read_file(file);
  FakeWorld::get().reset();
  EXPECT_EQ(var_load(file.c_str()), VAR_ERR_OPEN);
  expect_reports(
      {{1, "CVarManage::Load",
        "variable file " + file + " is in use by process " + std::to_string(holder_pid)}});
  EXPECT_NE(get_ipvars("mine"), nullptr) << "the refused load cleared the registry";
  EXPECT_EQ(GetVarManage()->file_path(), before);
  EXPECT_TRUE(GetVarManage()->dirty());
  // Another name of the file is the same file: a link of it, or of its folder.
  const std::string real = fs::canonical(file).string();
  fs::create_symlink(file, path("link.dat"));
  fs::create_directory_symlink(fs::path(file).parent_path(), path("folder"));
  for (const std::string &name : {path("link.dat"), path("folder") + "/shared.dat"}) {
    SCOPED_TRACE(name);
    FakeWorld::get().reset();
    EXPECT_EQ(var_load(name.c_str()), VAR_ERR_OPEN);
    expect_reports({{1, "CVarManage::Load",
                     "variable file " + name + " (" + real + ") is in use by process " +
                         std::to_string(holder_pid)}});
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link.dat.lock"))));
  EXPECT_EQ(GetVarManage()->file_path(), before);

  // Killed, the holder leaves nothing that stops the next load.
  ASSERT_TRUE(holder.kill_now());
  EXPECT_EQ(var_load(file.c_str()), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), kVariables);
  EXPECT_FALSE(fs::exists(path("shared.dat.journal")));

  // Now this process holds it: another host is refused and writes nothing.
  ASSERT_EQ(set_var("v0", "mine"), VAR_OK);
  ASSERT_EQ(var_save(), VAR_OK);
  const std::string saved = read_file(file);
  KilledChild refused = host_on(path("link.dat"));
  const pid_t refused_pid = refused.pid();
  EXPECT_FALSE(refused.wait_for_report()) << "a second host saved the file";
  EXPECT_EQ(refused.exit_status(), 3) << "its var_load was not refused";
  EXPECT_EQ(read_file(file), saved);
  const StoreHealthFigures health = GetVarManage()->health().read();
  EXPECT_EQ(health.lock_refusals, 1u);
  EXPECT_EQ(health.last_refused_pid, refused_pid);

  // A child made by fork does not hold its parent's file: it may neither
  // load nor save it.
  ASSERT_EQ(set_var("v1", "pending"), VAR_OK);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(var_load(file.c_str()) == VAR_ERR_OPEN && var_save() == VAR_ERR_OPEN ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child loaded the file";
  EXPECT_EQ(GetVarManage()->health().read().lock_refusals, 2u);
  EXPECT_EQ(read_file(file), saved);

  // At the store's end the lock goes with it.
  var_deinit();
  KilledChild next = host_on(file);
  EXPECT_TRUE(next.wait_for_report()) << "the lock outlived var_deinit";
  EXPECT_EQ(read_file(file + ".lock").rfind("pid " + std::to_string(next.pid()) + "\n", 0), 0u);
  ASSERT_TRUE(next.kill_now());
  ASSERT_EQ(var_init(), VAR_OK);
}

TEST_F(FileLockTest, LockFileThatIsALinkOrAFolderRefusesTheLoad) {
  const std::string file = path("var.dat");
  const std::string lock = file + ".lock";
  varfile::write_file(file, varfile::file_bytes({varfile::record("kept", "1", 101, 1)}));
  varfile::write_file(path("target"), "keep");
  const struct {
    const char *what;
    void (*plant)(const std::string &lock, const std::string &target);
    std::string reason;
  } cases[] = {
      {"a link", [](const std::string &l, const std::string &t) { fs::create_symlink(t, l); },
       " is a symbolic link"},
      {"a folder", [](const std::string &l, const std::string &) { fs::create_directory(l); },
       ": Is a directory"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(lock);
    k.plant(lock, path("target"));
    FakeWorld::get().reset();
    EXPECT_EQ(var_load(file.c_str()), VAR_ERR_OPEN);
    expect_reports({{1, "CVarManage::Load",
                     "variable file " + file + ": its lock file cannot be used (" + lock +
                         k.reason + "); not loaded."}});
    EXPECT_EQ(get_ipvars("kept"), nullptr);
    EXPECT_EQ(read_file(path("target")), "keep");
  }
  fs::remove_all(lock);
  EXPECT_EQ(var_load(file.c_str()), VAR_OK);
  EXPECT_NE(get_ipvars("kept"), nullptr);
}

}  // namespace
