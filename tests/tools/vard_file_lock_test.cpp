// One variable file, one vard: a second vard on the same file (with a
// runtime folder and an endpoint of its own) refuses to start and names the
// holder, the first keeps every write, and a holder killed with SIGKILL
// leaves no lock behind.
#include <signal.h>

#include <filesystem>
#include <string>

#include "vard_fixture.h"

namespace varstore::testing {
namespace {

class ToolsVardFileLock : public VardTest {
 protected:
  // A second vard on file() (or another name of it): its own runtime
  // folder and endpoint.
  RunResult run_second_vard(const std::string &name = "") {
    const std::string run = dir() + "/run2";
    std::filesystem::create_directories(run);
    set_env("XDG_RUNTIME_DIR", run);
    const RunResult r =
        run_vard({"--file", name.empty() ? file() : name, "--endpoint", "ipc://" + run + "/rpc"});
    set_env("XDG_RUNTIME_DIR", "");
    return r;
  }
  int count_listed() {
    const RunResult r = varctl({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    int count = 0;
    for (std::size_t at = r.out.find("\"name\""); at != std::string::npos;
         at = r.out.find("\"name\"", at + 1))
      ++count;
    return count;
  }
};

TEST_F(ToolsVardFileLock, SecondVardIsRefusedAndTheFirstKeepsEveryWrite) {
  auto first = start_vard();
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(varctl({"create", "a" + std::to_string(i), "--init", "1", "--persist"}).status, 0);

  const RunResult second = run_second_vard();
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("variable file " + file() + " is in use by process " +
                            std::to_string(first->pid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("serving"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("serving"), std::string::npos) << second.out;
  // The holder's lock file names it and counts the refusal.
  const std::string lock = read_file(file() + ".lock");
  EXPECT_EQ(lock.rfind("pid " + std::to_string(first->pid()) + "\nrefused 1 last ", 0), 0u) << lock;

  // The first goes on serving and writing, and all of it is there after a
  // restart.
  for (int i = 20; i < 30; ++i)
    ASSERT_EQ(varctl({"create", "a" + std::to_string(i), "--init", "1", "--persist"}).status, 0);
  EXPECT_EQ(stop_vard(*first), 0) << vard_log();
  auto again = start_vard();
  EXPECT_EQ(count_listed(), 30);
  EXPECT_EQ(stop_vard(*again), 0) << vard_log();
}

TEST_F(ToolsVardFileLock, AnotherNameOfTheFileThroughALinkIsTheSameFile) {
  namespace fs = std::filesystem;
  auto first = start_vard();
  ASSERT_EQ(varctl({"create", "kept", "--init", "1", "--persist"}).status, 0);
  const fs::path real = fs::canonical(file());
  fs::create_directories(dir() + "/links");
  struct Case {
    const char *what;
    std::string name;  // the second vard's --file
  } cases[] = {
      {"a link of the file", dir() + "/links/sym.dat"},
      {"the file in a linked folder", dir() + "/links/folder/" + real.filename().string()},
  };
  fs::create_symlink(real, cases[0].name);
  fs::create_directory_symlink(real.parent_path(), dir() + "/links/folder");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult second = run_second_vard(c.name);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("variable file " + c.name + " (" + real.string() +
                              ") is in use by process " + std::to_string(first->pid())),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("serving"), std::string::npos) << second.out;
  }
  // Nothing was made beside the link, and the link is still a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cases[0].name + ".lock")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cases[0].name + ".journal")));
  EXPECT_TRUE(fs::is_symlink(cases[0].name));
  EXPECT_EQ(stop_vard(*first), 0) << vard_log();
}

TEST_F(ToolsVardFileLock, KilledHolderLeavesNoStaleLockAndNoAcknowledgedWriteIsLost) {
  auto first = start_vard({"--sync-writes"});
  int acknowledged = 0;
  for (int i = 0; i < 20; ++i)
    acknowledged +=
        varctl({"create", "k" + std::to_string(i), "--init", "7", "--persist"}).status == 0;
  ASSERT_EQ(acknowledged, 20);
  EXPECT_EQ(run_second_vard().status, 1);
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(std::chrono::seconds(60)).has_value());

  // At once, with no wait for anything to time out.
  auto next = start_vard();
  EXPECT_EQ(count_listed(), acknowledged) << vard_log();
  const RunResult second = run_second_vard();
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("in use by process " + std::to_string(next->pid())), std::string::npos)
      << second.err;
  EXPECT_EQ(stop_vard(*next), 0) << vard_log();
}

}  // namespace
}  // namespace varstore::testing
