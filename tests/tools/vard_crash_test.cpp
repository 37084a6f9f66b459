// SIGKILL while vard autosaves: the file is always whole, and at most the
// changes made after the last completed save are missing.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "common/variable_file.h"
#include "vard_fixture.h"
#include "varstore/client.h"

namespace varstore::testing {
namespace {

// Turns `count` bytes of the file at `at` into their complement: damage in
// the middle of a journal, not a torn tail.
void flip_bytes(const std::string &path, size_t at, size_t count) {
  std::string bytes = read_file(path);
  for (size_t i = at; i < at + count && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  write_file(path, bytes);
}

class ToolsVardCrash : public VardTest {};

// The saved value of the counter, when the file holds it.
std::optional<long> saved_counter(const std::string &path) {
  const auto records = parse_variable_file(read_file(path));
  if (!records) return std::nullopt;
  for (const FileRecord &r : *records) {
    if (r.name == "counter") return std::stol(r.initval);
  }
  return std::nullopt;
}

TEST_F(ToolsVardCrash, SigkillDuringAutosavesLosesAtMostTheUnsavedChanges) {
  std::mt19937 random(std::random_device{}());
  long last_set = 0;
  for (int round = 0; round < 8; ++round) {
    auto vard = start_vard({"--autosave", "0.02", "--journal", "off"});
    if (round == 0) {
      ASSERT_EQ(varctl({"create", "counter", "--init", "0", "--persist"}).status, 0);
      ASSERT_EQ(varctl({"create", "other", "--desc", "kept", "--init", "7"}).status, 0);
    }
    varc_options options{};
    const std::string ep = endpoint();
    options.endpoint = ep.c_str();
    varc_client *client = nullptr;
    ASSERT_EQ(varc_open(&options, &client), VAR_OK);

    // Set the counter up and up; note what the file held before the kill.
    std::atomic<bool> writing{true};
    std::atomic<long> highest{last_set};
    std::thread writer([&] {
      for (long v = last_set + 1; writing; ++v) {
        if (varc_set_var(client, "counter", std::to_string(v).c_str()) != VAR_OK) break;
        highest = v;
      }
    });
    const auto run_for = std::chrono::milliseconds(100 + random() % 300);
    const auto until = std::chrono::steady_clock::now() + run_for;
    long saved_before_kill = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (auto saved = saved_counter(file()))
        saved_before_kill = std::max(saved_before_kill, *saved);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    if (auto saved = saved_counter(file())) saved_before_kill = std::max(saved_before_kill, *saved);
    vard->signal(SIGKILL);
    vard->wait(std::chrono::seconds(30));
    writing = false;
    writer.join();
    varc_close(client);

    const auto records = parse_variable_file(read_file(file()));
    ASSERT_TRUE(records.has_value()) << "round " << round << ": the file is not whole";
    ASSERT_EQ(records->size(), 2u);
    const long loaded = *saved_counter(file());
    EXPECT_GE(loaded, saved_before_kill) << "round " << round;
    EXPECT_LE(loaded, highest.load()) << "round " << round;
    last_set = std::max(highest.load(), last_set);

    // The next start takes the file as it is.
    auto next = start_vard();
    const RunResult got = varctl({"get", "counter"});
    EXPECT_EQ(got.out, std::to_string(loaded) + "\n");
    EXPECT_EQ(varctl({"get", "other"}).out, "7\n");
    ASSERT_EQ(stop_vard(*next), 0) << vard_log();
    last_set = std::max(last_set, loaded);
  }
}

// 50 acknowledged writes, kill -9, 8 bytes of the journal flipped in its
// middle: the next start says where, keeps the damaged journal and brings
// back every write after the damage.
TEST_F(ToolsVardCrash, AJournalDamagedInTheMiddleIsSaidKeptAndReadPastTheDamage) {
  constexpr int kVariables = 5, kWrites = 50;
  {
    auto vard = start_vard();
    for (int v = 0; v < kVariables; ++v)
      ASSERT_EQ(varctl({"create", "v" + std::to_string(v), "--init", "-", "--persist"}).status, 0);
    ASSERT_EQ(stop_vard(*vard), 0) << vard_log();  // the definitions are in the file now
  }
  auto vard = start_vard({"--sync-writes"});
  varc_options options{};
  const std::string ep = endpoint();
  options.endpoint = ep.c_str();
  varc_client *client = nullptr;
  ASSERT_EQ(varc_open(&options, &client), VAR_OK);
  for (int w = 0; w < kWrites; ++w) {
    const std::string name = "v" + std::to_string(w % kVariables);
    ASSERT_EQ(varc_set_var(client, name.c_str(), ("write-" + std::to_string(w)).c_str()), VAR_OK);
  }
  varc_close(client);
  vard->signal(SIGKILL);
  vard->wait(std::chrono::seconds(30));

  const std::string journal_path = common::journal_path(file());
  const size_t middle = read_file(journal_path).size() / 2;
  ASSERT_GT(middle, 300u);
  flip_bytes(journal_path, middle, 8);
  const std::string journal = read_file(journal_path);

  auto next = start_vard();
  // Each variable's last write lies after the middle: all of them come back.
  for (int v = 0; v < kVariables; ++v) {
    EXPECT_EQ(varctl({"get", "v" + std::to_string(v)}).out,
              "write-" + std::to_string(kWrites - kVariables + v) + "\n");
  }
  const std::string trace = read_file(dir() + "/trace.log");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(
      trace, said,
      std::regex("journal " + journal_path + ": damaged at byte ([0-9]+): ([0-9]+) bytes")))
      << trace;
  const size_t at = std::stoul(said[1]), bytes = std::stoul(said[2]);
  EXPECT_LE(at, middle);
  EXPECT_GE(at + bytes, middle + 8);
  EXPECT_LT(bytes, 100u) << "only the records the flipped bytes lie in";
  int copies = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("var.dat.journal.damaged-", 0) != 0) continue;
    ++copies;
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(entry.path()), journal);
    EXPECT_NE(trace.find(name), std::string::npos) << "the line names the copy";
  }
  EXPECT_EQ(copies, 1);
  ASSERT_EQ(stop_vard(*next), 0) << vard_log();
}

// A damaged definition: the values after it cannot bring the variable back
// (a value record holds no name or type), and are said and counted, not
// passed over without a word.
TEST_F(ToolsVardCrash, ValuesOfAVariableWhoseDefinitionWasDamagedAreSaidAndCounted) {
  constexpr int kWrites = 50;
  auto vard = start_vard({"--sync-writes"});
  ASSERT_EQ(varctl({"create", "x", "--init", "-", "--persist"}).status, 0);
  ASSERT_EQ(varctl({"create", "y", "--init", "-", "--persist"}).status, 0);
  varc_options options{};
  const std::string ep = endpoint();
  options.endpoint = ep.c_str();
  varc_client *client = nullptr;
  ASSERT_EQ(varc_open(&options, &client), VAR_OK);
  for (int w = 0; w < kWrites; ++w) {
    for (const char *name : {"x", "y"})
      ASSERT_EQ(varc_set_var(client, name, ("write-" + std::to_string(w)).c_str()), VAR_OK);
  }
  varc_close(client);
  vard->signal(SIGKILL);
  vard->wait(std::chrono::seconds(30));

  // Bytes 100 to 107 lie inside x's definition, the first record.
  const std::string journal_path = common::journal_path(file());
  ASSERT_GT(read_file(journal_path).size(), 400u);
  flip_bytes(journal_path, 100, 8);

  auto next = start_vard();
  EXPECT_NE(varctl({"get", "x"}).status, 0);
  EXPECT_EQ(varctl({"get", "y"}).out, "write-" + std::to_string(kWrites - 1) + "\n");
  const std::string trace = read_file(dir() + "/trace.log");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(
      trace, said,
      std::regex("journal " + journal_path +
                 ": the value records of id [0-9]+ \\(([0-9]+) records\\) .* are not applied")))
      << trace;
  const int orphaned = std::stoi(said[1]);
  EXPECT_GE(orphaned, 1);
  EXPECT_LE(orphaned, kWrites);
  const RunResult status = varctl({"status"});
  EXPECT_TRUE(std::regex_search(
      status.out, std::regex("records_skipped: +" + std::to_string(orphaned + 1) + "\\n")))
      << status.out;
  ASSERT_EQ(stop_vard(*next), 0) << vard_log();
}

}  // namespace
}  // namespace varstore::testing
