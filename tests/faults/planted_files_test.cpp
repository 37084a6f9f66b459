// vard in a folder that another user may write: links swapped in while it
// runs, and files planted before it starts (another user's file where vard
// makes its own, a FIFO where it reads one).  Nothing of the other user's is
// written, no secret goes into a file the other user holds, and no planted
// file keeps vard waiting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/variable_file.h"
#include "process.h"
#include "vard_process.h"

namespace {

using namespace std::chrono_literals;
using faults::Client;
using faults::eventually;
using faults::Vard;

// The uid of the other user (tests run as root).
constexpr uid_t kOtherUser = 65534;

ino_t inode_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PlantedFiles : public ::testing::Test {
 protected:
  faults::TempFolder dir_;
};

TEST_F(PlantedFiles, ALinkSwappedInWhenTheJournalIsRenamedIntoPlaceIsNeverWritten) {
  const std::string journal = varstore::common::journal_path(dir_ / "var.dat");
  const std::string victim = dir_ / "victim";
  const std::string precious = "another file, which vard must never write\n";
  faults::write_text(victim, precious);
  faults::Environment env{{"LD_PRELOAD", FAULTS_SWAP_SHIM_PATH},
                          {"FAULTS_SWAP_PATH", journal},
                          {"FAULTS_SWAP_VICTIM", victim}};
  Vard vard(dir_.path(), {"--autosave", "0"}, env);
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  Client client(vard.endpoint());
  ASSERT_NE(client.get(), nullptr);
  ASSERT_EQ(client.create_persisted("x", "before"), VAR_OK);

  // A save makes the journal anew and renames it into place, where the link
  // takes its name at once.
  const std::string made = journal + ".made";
  const ino_t first = inode_of(made);
  ASSERT_NE(first, 0u) << "the journal of the start was swapped too";
  vard.process().signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return inode_of(made) != first && inode_of(made) != 0; }))
      << vard.process().err();
  // Every record from now on goes into the journal that vard made.
  ASSERT_EQ(varc_set_var(client.get(), "x", "after-the-save"), VAR_OK);
  EXPECT_TRUE(eventually([&] {
    return faults::read_text(made).find("after-the-save") != std::string::npos ||
           faults::read_text(victim) != precious;
  }));
  EXPECT_EQ(faults::read_text(victim), precious);
  EXPECT_NE(faults::read_text(made).find("after-the-save"), std::string::npos)
      << "the records continue in the journal that was made";
  EXPECT_EQ(vard.stop(), 0) << vard.process().err();
  EXPECT_EQ(faults::read_text(victim), precious);
}

// A file planted where vard reads or makes one: vard refuses it at once,
// names it, and exits 1 without writing into it.
TEST_F(PlantedFiles, APlantedFileIsRefusedAtOnceWithItsName) {
  const std::string token = dir_ / "var.dat.http-token";
  const std::string read_token = dir_ / "var.dat.http-read-token";
  const std::string fifo = dir_ / "fifo";
  const std::string cert = dir_ / "cert.pem";
  faults::write_text(cert, "not parsed before the key is read\n");
  struct Case {
    const char *what;
    std::function<void()> plant;
    std::vector<std::string> flags;
    std::string named;
    std::string says = "";  // besides the name
  };
  auto plant_fifo = [](const std::string &path) {
    return [path] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << std::strerror(errno); };
  };
  const std::vector<Case> cases = {
      {"another user's file at the token's name",
       [&] {
         faults::write_text(token, "");
         ASSERT_EQ(chown(token.c_str(), kOtherUser, kOtherUser), 0);
         ASSERT_EQ(chmod(token.c_str(), 0666), 0);
       },
       {"--http", "0", "--http-write"},
       token},
      {"a FIFO at the token's name",
       plant_fifo(token),
       {"--http", "0", "--http-write"},
       token,
       "the write token"},
      {"another user's file at the read token's name",
       [&] {
         faults::write_text(read_token, "");
         ASSERT_EQ(chown(read_token.c_str(), kOtherUser, kOtherUser), 0);
       },
       {"--http", "0", "--http-read-token"},
       read_token,
       "the read token"},
      {"a link at the token's name",
       [&] { ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), token.c_str()), 0); },
       {"--http", "0", "--http-write"},
       token},
      {"a FIFO as --http-token-file",
       plant_fifo(fifo),
       {"--http", "0", "--http-write", "--http-token-file", fifo},
       fifo},
      {"a FIFO as --http-key",
       plant_fifo(fifo),
       {"--http", "0", "--http-cert", cert, "--http-key", fifo},
       fifo},
      {"a FIFO as --http-cert",
       plant_fifo(fifo),
       {"--http", "0", "--http-cert", fifo, "--http-key", cert},
       fifo},
      {"a FIFO as --curve-secret",
       plant_fifo(fifo),
       {"--curve-secret", fifo, "--curve-clients", cert},
       fifo},
      {"a FIFO as the variable file", plant_fifo(dir_ / "var.dat"), {}, dir_ / "var.dat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &path : {token, read_token, fifo, dir_ / "var.dat"}) {
      unlink(path.c_str());
    }
    c.plant();
    struct stat planted {};
    ASSERT_EQ(lstat(c.named.c_str(), &planted), 0);
    Vard vard(dir_.path(), c.flags);
    const auto status = vard.process().wait(60s);
    ASSERT_TRUE(status.has_value())
        << "vard neither refused it nor ended: " << vard.process().err();
    EXPECT_EQ(*status, 1) << vard.process().err();
    EXPECT_NE(vard.process().err().find(c.named), std::string::npos) << vard.process().err();
    EXPECT_NE(vard.process().err().find(c.says), std::string::npos) << vard.process().err();
    struct stat after {};
    ASSERT_EQ(lstat(c.named.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino) << "the planted file is left where it was";
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_size, planted.st_size) << "nothing was written into it";
  }
}

TEST_F(PlantedFiles, TheTokenFileIsANewFileOfVardsOwnOfMode0600) {
  const std::string token = dir_ / "var.dat.http-token";
  // vard's own file of an earlier run, left readable by all.
  faults::write_text(token, "an old token\n");
  ASSERT_EQ(chmod(token.c_str(), 0644), 0);
  const ino_t old = inode_of(token);
  const int held = open(token.c_str(), O_RDONLY | O_CLOEXEC);  // a reader of the old one
  ASSERT_GE(held, 0);
  Vard vard(dir_.path(), {"--http", "0", "--http-write"});
  ASSERT_TRUE(vard.answering()) << vard.process().err();
  struct stat st {};
  ASSERT_EQ(lstat(token.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_NE(st.st_ino, old) << "a new file, not the old one written over";
  const std::string stored = faults::read_text(token);
  EXPECT_EQ(stored.size(), 65u) << stored;
  char seen[64] = {};
  EXPECT_EQ(pread(held, seen, sizeof seen, 0), 13) << "the old file never gets the token";
  close(held);
  EXPECT_EQ(vard.stop(), 0) << vard.process().err();
}

}  // namespace
