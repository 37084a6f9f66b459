// A host killed at random moments while it saves: the file is always whole,
// the old content or the new, never a mix or a cut file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "killed_child.h"
#include "var_file_bytes.h"

namespace {

namespace fs = std::filesystem;
using varfile::record;

constexpr int kVariables = 40;
constexpr int kRounds = 200;

// What a saved file holds: the initial content (round -1) or save k of a
// round.
struct Content {
  int round = -1;
  int k = 0;
  bool operator==(const Content &) const = default;
  std::string value(int i) const {
    if (round < 0) return "initial";
    return "r" + std::to_string(round) + "k" + std::to_string(k) + "i" + std::to_string(i);
  }
  std::string describe() const {
    return round < 0 ? "initial" : "round " + std::to_string(round) + " save " + std::to_string(k);
  }
};

// The content of a whole, consistent file, or nothing.
std::optional<Content> content_of(const std::string &bytes) {
  auto records = varfile::parse(bytes);
  if (!records || records->size() != kVariables) return std::nullopt;
  Content c;
  std::string first = varfile::field((*records)[0].initval, VAR_TEXT_SIZE);
  if (first != "initial" && std::sscanf(first.c_str(), "r%dk%d", &c.round, &c.k) != 2)
    return std::nullopt;
  for (int i = 0; i < kVariables; ++i) {
    const var_info &r = (*records)[i];
    if (!varfile::same_record(r, record("v" + std::to_string(i), c.value(i), i + 1, 1)))
      return std::nullopt;
  }
  return c;
}

// The child runs without companion modules.
KilledChild save_loop_child(const std::string &file, int round) {
  return KilledChild(SAVE_LOOP_CHILD, {file, std::to_string(round), std::to_string(kVariables)},
                     {"LD_LIBRARY_PATH="}, {"LD_LIBRARY_PATH=" VARSTORE_BROKEN_FAKES});
}

using CrashTest = VarFileTest;

TEST_F(CrashTest, KilledSavesLeaveTheOldOrTheNewFileWhole) {
  const std::string file = path("var.dat");
  std::vector<var_info> initial;
  for (int i = 0; i < kVariables; ++i)
    initial.push_back(record("v" + std::to_string(i), "initial", i + 1, 1));
  varfile::write_file(file, varfile::file_bytes(initial));

  std::mt19937 random(20240611);
  Content previous;
  int new_content = 0;
  const int rounds = crash_rounds(kRounds);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KilledChild child = save_loop_child(file, round);
    // Kill before the first save, or after some saves, at a random moment
    // inside the next one.
    int saves = static_cast<int>(random() % 4);
    for (int s = 0; s < saves; ++s) ASSERT_TRUE(child.wait_for_report()) << "the child stopped";
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_TRUE(child.kill_now()) << "the child ended by itself";

    auto found = content_of(varfile::read_file(file));
    ASSERT_TRUE(found.has_value()) << "the file is not whole";
    int done = std::max(0, child.last_reported());
    std::vector<Content> allowed = {{round, done + 1}};
    if (done == 0)
      allowed.push_back(previous);
    else
      allowed.push_back({round, done});
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), *found), allowed.end())
        << found->describe() << " after " << done << " reported saves";
    if (!(*found == previous)) ++new_content;
    previous = *found;

    // The library loads it whole (from a copy of its own, which the next
    // load saves to).
    std::string copy = path("check" + std::to_string(round) + ".dat");
    fs::copy_file(file, copy);
    ASSERT_EQ(var_load(copy.c_str()), VAR_OK);
    ASSERT_EQ(get_var_list(nullptr), kVariables);
    char buf[VAR_TEXT_SIZE] = {};
    ASSERT_EQ(get_var("v7", buf), VAR_OK);
    EXPECT_EQ(buf, previous.value(7));
  }
  EXPECT_GT(new_content, rounds / 2) << "too few kills came after a save";
  // However many saves were killed, at most one temporary file is left.
  int leftovers = 0;
  for (const auto &entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name == "var.dat.lock") continue;  // the lock file stays, on purpose
    if (name.rfind("var.dat.", 0) == 0 || name.find(".tmp") != std::string::npos) ++leftovers;
  }
  RecordProperty("temporary_files_left_by_kills", leftovers);
  EXPECT_LE(leftovers, 1) << "temporary files pile up";
}

}  // namespace
