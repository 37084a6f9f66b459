// Values set while saves run are never lost: after the save each is in the
// file or still pending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "var_file_bytes.h"

namespace {

using SaveConcurrencyTest = VarFileTest;

std::string saved_value_of_first(const std::string &bytes) {
  auto records = varfile::parse(bytes);
  if (!records || records->empty()) return "(no file)";
  return varfile::field((*records)[0].initval, VAR_TEXT_SIZE);
}

TEST_F(SaveConcurrencyTest, ValueSetDuringASaveIsNeverLost) {
  // The watched variable comes first in the file; many others make each save
  // long enough for a write to land inside it.
  make("watched", "0", 1);
  // A handle takes no registry lock, so its writes land inside saves.
  ipvar *watched = get_ipvars("watched");
  for (int i = 0; i < 1500; ++i) make(("filler" + std::to_string(i)).c_str(), "0", i % 2);
  std::mt19937 random(12345);
  int value = 0;
  for (int round = 0; round < 30; ++round) {
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      while (!stop.load()) EXPECT_EQ(var_save(), VAR_OK);
    });
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(ipvar_seti(watched, ++value), VAR_OK);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
    stop = true;
    saver.join();
    const std::string last = std::to_string(value);
    if (!GetVarManage()->dirty()) {
      ASSERT_EQ(saved_value_of_first(varfile::read_file("var.dat")), last)
          << "round " << round << ": the value is neither saved nor pending";
    }
    ASSERT_EQ(var_save(), VAR_OK);
    ASSERT_EQ(saved_value_of_first(varfile::read_file("var.dat")), last);
  }
}

}  // namespace
