// vard refuses to start on a corrupt variable file, and every other
// start-up failure ends it with one clear line and a non-zero status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/variable_file.h"
#include "vard_fixture.h"
#include "varstore/client.h"

namespace varstore::testing {
namespace {

class ToolsVardStartup : public VardTest {};

// Lowest byte first: 2011 is 0x7DB and becomes DB 07 00 00. The unsigned cast makes -1 four FF
// bytes.
std::string le32(std::int32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
  return b;
}

// One record's bytes, as a whole file of it holds them after the header.
std::string record(const std::string &name, const std::string &initval, std::int32_t id,
                   std::int32_t persist) {
  return variable_file_bytes({{name, "", initval, id, persist}}).substr(common::kFileHeaderSize);
}

TEST_F(ToolsVardStartup, CorruptFileIsRefusedAndLeftAsItWas) {
  const std::string persisted = record("a", "1", 101, 1);
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"three bytes", "abc"},
      {"version only", le32(VAR_FILE_VERSION)},
      {"other version", le32(2010) + le32(0)},
      // Two records promised, one there: the one read is persisted, so a
      // careless stop would write it back over the file.
      {"count beyond the records", le32(VAR_FILE_VERSION) + le32(2) + persisted},
      // Files the library's load takes in part, so that the first save
      // would write the smaller store over them.
      {"records beyond the count",
       le32(VAR_FILE_VERSION) + le32(1) + persisted + record("b", "2", 102, 1)},
      {"negative count", le32(VAR_FILE_VERSION) + le32(-1) + persisted + record("b", "2", 102, 1)},
      {"last record cut short",
       le32(VAR_FILE_VERSION) + le32(2) + persisted + record("b", "2", 102, 1).substr(0, 228)},
      {"repeated id", le32(VAR_FILE_VERSION) + le32(2) + persisted + record("b", "2", 101, 1)},
      {"repeated name", le32(VAR_FILE_VERSION) + le32(2) + persisted + record("a", "2", 102, 1)},
      {"bytes after the records",
       le32(VAR_FILE_VERSION) + le32(1) + persisted + std::string(70, 'g')},
  };
  for (const auto &k : cases) {
    write_file(file(), k.bytes);
    const RunResult r = run_vard({"--file", file()});
    EXPECT_EQ(r.status, 1) << k.what << ": " << r.err;
    EXPECT_NE(r.err.find("vard: error: variable file " + file() + " is corrupt"), std::string::npos)
        << k.what << ": " << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << k.what;
    EXPECT_EQ(read_file(file()), k.bytes) << k.what << ": the file was changed";
  }
}

TEST_F(ToolsVardStartup, ForceStartsOnACorruptFileAndKeepsACopy) {
  const std::string bytes = le32(VAR_FILE_VERSION) + le32(2) + record("a", "1", 101, 1);
  write_file(file(), bytes);
  auto vard = start_vard({"--force"});
  EXPECT_EQ(varctl({"get", "a"}).out, "1\n");
  // Going on is what was asked: a warning, not an error.
  EXPECT_NE(vard_log().find("vard: warning: variable file " + file() + " is corrupt"),
            std::string::npos)
      << vard_log();
  EXPECT_EQ(vard_log().find("vard: error:"), std::string::npos) << vard_log();
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();

  int copies = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir())) {
    if (entry.path().filename().string().rfind("var.dat.corrupt-", 0) == 0) {
      ++copies;
      EXPECT_EQ(read_file(entry.path()), bytes);
    }
  }
  EXPECT_EQ(copies, 1);
  // What could be read was saved; the file is whole again.
  const auto records = parse_variable_file(read_file(file()));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].name, "a");
}

TEST_F(ToolsVardStartup, ForceOnAFileCutShortTakesNoPartialRecord) {
  // The file ends 100 bytes into its second record.
  const std::string bytes = le32(VAR_FILE_VERSION) + le32(2) + record("a", "1", 101, 1) +
                            record("b", "2", 102, 1).substr(0, 100);
  write_file(file(), bytes);
  // A journal of the file before it was cut: it cannot be applied to what is
  // left, and is kept.
  const std::string journal = "a journal of another file";
  write_file(file() + ".journal", journal);
  auto vard = start_vard({"--force"});
  const RunResult list = varctl({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("a"), std::string::npos) << list.out;
  EXPECT_EQ(varctl({"get", "a"}).out, "1\n");
  varc_options options{};
  const std::string ep = endpoint();
  options.endpoint = ep.c_str();
  varc_client *client = nullptr;
  ASSERT_EQ(varc_open(&options, &client), VAR_OK);
  var_info *vars = nullptr;
  int32_t count = 0;
  ASSERT_EQ(varc_get_var_list(client, &vars, &count), VAR_OK);
  ASSERT_EQ(count, 1) << list.out;
  EXPECT_EQ(vars[0].id, 101) << "no variable made of the partial record";
  varc_free_list(vars);
  varc_close(client);
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();

  // Said in the log with its byte count, by vard and by the library's load.
  EXPECT_NE(vard_log().find("a partial record of 100 of 328 bytes"), std::string::npos)
      << vard_log();
  EXPECT_NE(read_file(dir() + "/trace.log")
                .find("the file ends inside record 2: a partial record of 100 of 328 bytes, not "
                      "taken."),
            std::string::npos);
  // Kept in the copy, and so is the journal; the file is whole again
  // without the partial record.
  int copies = 0, journal_copies = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("var.dat.corrupt-", 0) == 0) {
      ++copies;
      EXPECT_EQ(read_file(entry.path()), bytes);
    } else if (name.rfind("var.dat.journal.corrupt-", 0) == 0) {
      ++journal_copies;
      EXPECT_EQ(read_file(entry.path()), journal);
      EXPECT_NE(vard_log().find(name), std::string::npos);
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(journal_copies, 1);
  const auto records = parse_variable_file(read_file(file()));
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].id, 101);
}

TEST_F(ToolsVardStartup, ForceCopyIsANewPrivateFileUnderAnUnguessableName) {
  const std::string bytes = le32(VAR_FILE_VERSION) + le32(2) + record("a", "1", 101, 1);
  write_file(file(), bytes);
  // A 64 MiB hole after the records: the copy keeps it a hole.
  ASSERT_EQ(truncate(file().c_str(), 64 << 20), 0);
  // Links planted under every name the copy could have had by its time stamp.
  const std::string target = dir() + "/precious";
  write_file(target, "keep me");
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (int s = -2; s < 30; ++s) {
    const std::time_t t = now + s;
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
    ASSERT_EQ(symlink(target.c_str(), (file() + ".corrupt-" + stamp).c_str()), 0);
  }
  auto vard = start_vard({"--force"});
  EXPECT_EQ(stop_vard(*vard), 0) << vard_log();
  EXPECT_EQ(read_file(target), "keep me");

  int copies = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir())) {
    struct stat st {};
    if (entry.path().filename().string().rfind("var.dat.corrupt-", 0) != 0 ||
        lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      continue;
    }
    ++copies;
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole was written out";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(entry.path()).substr(0, bytes.size()), bytes);
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(ToolsVardStartup, FilesAreForTheOwnerUnlessTheMaskSharesThem) {
  const std::string trace = dir() + "/logs/trace.log";
  // A mask takes its bits from 0666 for files and 0777 for folders: 027 gives 0640 and 0750. The
  // modes expected without the flag are those of a mask of 077.
  const struct {
    std::vector<std::string> flags;
    unsigned file_mode;
    unsigned folder_mode;
  } cases[] = {{{}, 0600, 0700}, {{"--umask", "027"}, 0640, 0750}};
  for (const auto &k : cases) {
    // Both must be gone before each case, because modes are given at creation and an existing file
    // keeps its own.
    std::filesystem::remove_all(dir() + "/logs");
    std::filesystem::remove(file());
    std::vector<std::string> flags = {"--trace-file", trace, "--trace-level", "4"};
    flags.insert(flags.end(), k.flags.begin(), k.flags.end());
    auto vard = start_vard(flags);
    ASSERT_EQ(varctl({"create", "secret", "--init", "s3cr3t", "--persist"}).status, 0);
    ASSERT_EQ(stop_vard(*vard), 0) << vard_log();
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, k.file_mode);
    ASSERT_EQ(stat((dir() + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, k.folder_mode);
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    // Group and others get nothing here in either case, so --umask 027 opens the variable file to
    // the group but not the trace.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the trace is its owner's";
  }
  // An existing file keeps its mode.
  chmod(file().c_str(), 0644);
  // Started without --umask, so a file created anew at the save would get 0600; finding 0644 shows
  // that the old mode was carried over. The variable "secret" is there from the last case above.
  auto vard = start_vard();
  ASSERT_EQ(varctl({"set", "secret", "changed"}).status, 0);
  ASSERT_EQ(stop_vard(*vard), 0);
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ToolsVardStartup, TcpWithoutCurveNeedsTheFlagThatNamesTheRisk) {
  // Even loopback is refused: any local user can reach a TCP port there, while the ipc endpoint
  // lies inside the test's own folder.
  const RunResult refused = run_vard({"--file", file(), "--endpoint", "tcp://127.0.0.1:*"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--tcp-open-to-all-local-users"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto vard =
      start_vard({"--endpoint", "tcp://127.0.0.1:*", "--tcp-open-to-all-local-users"}, false);
  std::smatch bound;
  const std::regex serving("serving .* on (tcp://127\\.0\\.0\\.1:[0-9]+)");
  std::string log;
  // The match holds iterators into log, so log must not change once it is found. The condition
  // runs right after each new reading and ends the loop on a match, before the next assignment.
  for (int i = 0; i < 6000 && !std::regex_search(log, bound, serving); ++i) {
    // Ends the test at once if vard has died, instead of waiting out the 60 seconds.
    ASSERT_TRUE(vard->running()) << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = vard_log();
  }
  // A failed search leaves bound empty, so this tells a timeout from a match.
  ASSERT_FALSE(bound.empty()) << log;
  EXPECT_NE(log.find("every user of this machine can connect"), std::string::npos) << log;
  EXPECT_EQ(varctl({"--endpoint", bound[1].str(), "create", "x"}).status, 0);
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVardStartup, MaxVariablesRefusesTheCreateBeyondIt) {
  auto vard = start_vard({"--max-variables", "2"});
  EXPECT_EQ(varctl({"create", "a"}).status, 0);
  EXPECT_EQ(varctl({"create", "b"}).status, 0);
  const RunResult third = varctl({"create", "c"});
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("unavailable (-996)"), std::string::npos) << third.err;
  EXPECT_NE(third.err.find("--max-variables"), std::string::npos) << third.err;
  // A refused create must leave nothing behind; the spaces keep the c from matching inside another
  // word.
  EXPECT_EQ(varctl({"list"}).out.find(" c "), std::string::npos);
  // The caller sees only "unavailable": vard's log says why.
  EXPECT_NE(vard_log().find("create_var refused: the store holds the most variables allowed (2"),
            std::string::npos)
      << vard_log();
  EXPECT_EQ(stop_vard(*vard), 0);
}

TEST_F(ToolsVardStartup, MissingFileIsAFirstStart) {
  auto vard = start_vard();
  // A missing file is not a corrupt one: vard starts with an empty store and says so.
  EXPECT_NE(vard_log().find("first start"), std::string::npos);
  EXPECT_EQ(varctl({"create", "x", "--persist"}).status, 0);
  EXPECT_EQ(stop_vard(*vard), 0);
  EXPECT_TRUE(parse_variable_file(read_file(file())).has_value());
}

// A first start that fails on its journal (here a folder in its place)
// leaves no file behind and never claims to have started.
TEST_F(ToolsVardStartup, FirstStartThatFailsOnItsJournalLeavesNoFile) {
  std::filesystem::create_directory(file() + ".journal");
  const RunResult r = run_vard({"--file", file()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("journal"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("first start"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("info: serving"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(file())) << "the file this start made is left";
  EXPECT_TRUE(std::filesystem::is_directory(file() + ".journal"));
  // A file that was there before a failed start stays.
  std::filesystem::remove(file() + ".journal");
  {
    auto vard = start_vard();
    EXPECT_EQ(stop_vard(*vard), 0);
  }
  const std::string before = read_file(file());
  std::filesystem::remove(file() + ".journal");
  std::filesystem::create_directory(file() + ".journal");
  EXPECT_EQ(run_vard({"--file", file()}).status, 1);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(ToolsVardStartup, FailuresEndWithOneClearLine) {
  auto running = start_vard();
  write_file(dir() + "/plain", "not a folder");
  const std::string missing_key = dir() + "/missing.key";
  write_file(dir() + "/clients", "");
  const struct {
    const char *what;
    std::vector<std::string> flags;
    int status;
    std::string says;
  } cases[] = {
      {"endpoint in use", {"--file", dir() + "/other.dat"}, 1, "is in use"},
      {"folder is a file",
       {"--file", dir() + "/plain/var.dat", "--endpoint", endpoint() + "2"},
       1,
       "is not a folder"},
      {"bad flag", {"--no-such-flag"}, 2, "--no-such-flag"},
      {"settings file that is a folder",
       {"--file", dir() + "/other.dat", "--settings", dir()},
       1,
       "settings file " + dir() + " is not a regular file"},
      {"bad autosave", {"--autosave", "soon"}, 2, "--autosave"},
      {"negative autosave", {"--autosave", "-1"}, 2, "--autosave"},
      {"bad trace level", {"--trace-level", "x"}, 2, "--trace-level"},
      {"missing CURVE key",
       {"--file", dir() + "/other.dat", "--endpoint", endpoint() + "3", "--curve-secret",
        missing_key, "--curve-clients", dir() + "/clients"},
       1,
       "cannot read CURVE secret key file " + missing_key},
      {"missing NATS password file",
       {"--file", dir() + "/other.dat", "--endpoint", endpoint() + "4", "--nats",
        "nats://127.0.0.1:4222", "--nats-user", "u", "--nats-password-file", missing_key},
       1,
       "cannot open the password file " + missing_key + " (--nats-password-file): "},
  };
  for (const auto &k : cases) {
    const RunResult r = run_vard(k.flags);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << k.what << ": " << r.err;
  }
  // The vard that was there first still serves, and nothing was written
  // for the starts that failed.
  EXPECT_EQ(varctl({"list"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/other.dat"));
  EXPECT_EQ(stop_vard(*running), 0);
}

TEST_F(ToolsVardStartup, BadFlagValuesAreWrongUsageBeforeAnythingIsServedOrWritten) {
  write_file(dir() + "/cert.pem", "");
  const struct {
    std::vector<std::string> flags;
    std::string says;
  } cases[] = {
      {{"--http", "99999"}, "99999"},
      {{"--http", "127.0.0.1:port"}, "127.0.0.1:port"},
      {{"--http", "localhost:8080"}, "localhost"},
      {{"--http", "192.0.2.1:8080"}, "beyond loopback"},
      {{"--http", "0", "--http-cert", dir() + "/cert.pem"}, "--http-key"},
      {{"--endpoint", "udp://127.0.0.1:5555"}, "--endpoint"},
      {{"--endpoint", "tcp://127.0.0.1:99999"}, "--endpoint"},
      {{"--endpoint", "tcp://127.0.0.1"}, "--endpoint"},
      {{"--events-endpoint", "ipc://"}, "--events-endpoint"},
      {{"--journal", "maybe"}, "--journal"},
      {{"--journal-sync-ms", "0"}, "--journal-sync-ms"},
      {{"--journal", "off", "--sync-writes"}, "--sync-writes needs --journal on"},
      {{"--sync-writes", "--journal=off"}, "--sync-writes needs --journal on"},
      {{"--umask", "999"}, "--umask"},
      {{"--max-variables", "-1"}, "--max-variables"},
      {{"--nats", "nats://user:secret@127.0.0.1:4222"}, "--nats"},
      {{"--nats", "nats://127.0.0.1:4222", "--nats-password-file", dir() + "/pw"}, "--nats"},
      {{"--nats", "nats://127.0.0.1:4222", "--nats-host", "no spaces"}, "--nats-host"},
  };
  for (const auto &k : cases) {
    std::vector<std::string> flags = {"--file", file()};
    flags.insert(flags.end(), k.flags.begin(), k.flags.end());
    const RunResult r = run_vard(flags);
    const std::string what = k.flags[0] + " " + k.flags[1];
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(r.err.find("serving"), std::string::npos) << what << ": " << r.err;
    for (const auto &entry : std::filesystem::directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "cert.pem" || name == "vard.err" || name == "vard.out")
          << what << " left " << name;
    }
  }
}

TEST_F(ToolsVardStartup, FileThatCanNeverBeMadeIsAStartFailure) {
  for (const std::string &file :
       {std::string("/proc/varstore-none/var.dat"), std::string("/proc/self/var.dat")}) {
    const RunResult r = run_vard({"--file", file});
    EXPECT_EQ(r.status, 1) << file << ": " << r.err;
    EXPECT_NE(r.err.find("vard: error: "), std::string::npos) << file << ": " << r.err;
    EXPECT_NE(r.err.find("/proc/"), std::string::npos) << file << ": " << r.err;
    EXPECT_EQ(r.err.find("serving"), std::string::npos) << file << ": " << r.err;
  }
}

TEST_F(ToolsVardStartup, WebFacePortTakenEndsTheStartBeforeAnythingIsServedOrWritten) {
  // Another program listens on the port first.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string file = dir() + "/fresh/var.dat";
  const RunResult r = run_vard({"--file", file, "--http", "127.0.0.1:" + port});
  close(taken);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the web face cannot listen on 127.0.0.1:" + port), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("serving"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(file)) << "a failed first start left the file behind";
  EXPECT_FALSE(std::filesystem::exists(file + ".journal"));
}

TEST_F(ToolsVardStartup, ReadOnlyFolderIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
  const std::string folder = dir() + "/locked";
  std::filesystem::create_directory(folder);
  // The owner may read and enter the folder but not create files in it. vard has to notice this at
  // the start, not at the first save, when values would already be at stake.
  chmod(folder.c_str(), 0500);
  const RunResult r = run_vard({"--file", folder + "/var.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not writable"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace varstore::testing
