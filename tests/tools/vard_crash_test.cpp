// SIGKILL while vard autosaves: the file is always whole, and at most the
// changes made after the last completed save are missing.
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "vard_fixture.h"
#include "varstore/client.h"

namespace varstore::testing {
namespace {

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

}  // namespace
}  // namespace varstore::testing
